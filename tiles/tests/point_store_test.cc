// The point store: a reader never sees an entry change under it.
#include "tiles/point_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tiles/tests/test_columns.h"

namespace qv::tiles {
namespace {

using testing::columns;
using testing::lats;

TEST(PointStoreTest, AppendCopiesAnEntryAReaderHolds) {
  PointStore store(LockRank{2, "point-store"});
  EXPECT_FALSE(store.append(LayerId(1), columns({9})));
  EXPECT_FALSE(store.get(LayerId(1)));

  ASSERT_TRUE(store.set(LayerId(1), std::make_shared<const SensorColumns>(columns({1})),
                        store.ticket(LayerId(1))));
  auto reader = store.get(LayerId(1));
  ASSERT_TRUE(store.append(LayerId(1), columns({2, 3})));
  EXPECT_EQ(lats(reader), (std::vector<double>{1}));
  EXPECT_EQ(lats(store.get(LayerId(1))), (std::vector<double>{1, 2, 3}));
  reader.reset();
  // Nobody else holds it now: grows in place.
  const SensorColumns* before = store.get(LayerId(1)).get();
  ASSERT_TRUE(store.append(LayerId(1), columns({4})));
  EXPECT_EQ(store.get(LayerId(1)).get(), before);
  EXPECT_EQ(lats(store.get(LayerId(1))), (std::vector<double>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace qv::tiles
