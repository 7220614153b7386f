// The fixture of tests that work on one project store: a store opened in a
// scratch folder, the path of its database file, and layer creation.
// Header-only; for the tests of storage/ and the libraries above it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/model.h"
#include "storage/store.h"
#include "tests/support/temp_dir.h"

namespace qv::test_support {

class StoreTest : public ::testing::Test {
 protected:
  // A fixture that adds to SetUp calls this first and stops when it failed
  // (HasFatalFailure()).
  void SetUp() override {
    auto s = storage::SqliteStore::open(tmp_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  std::filesystem::path db_file() const { return tmp_.path() / "project.db"; }
  // A new layer; LayerId(-1) (with the test failed) when the store refuses.
  LayerId make(std::string_view name, LayerKind kind) {
    auto id = store_->create_layer(name, kind);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : LayerId(-1);
  }

  TempDir tmp_;
  std::unique_ptr<storage::SqliteStore> store_;
};

}  // namespace qv::test_support
