// The built-in template documents, and reading and writing the user
// templates folder.
#include "formats/bundled_templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/private_dirs.h"
#include "formats/utf8.h"

namespace qv::formats {
namespace {

constexpr std::string_view kFalconPlus =
    R"yaml(# Pergam Falcon Plus LR (TDLAS) position file, "*-position.csv", as flown on
# a DJI M350 with the Drelmark onboard computer.
# tdlas: a column measurement, path-integrated methane in ppm·m.
name: Pergam Falcon Plus (position CSV)
file-type: CSV
layer-kind: sensor
sensor-type: tdlas
primary-value: 'GAS:Methane'

# Drone telemetry headers in the column order of the real header
# ("Pitch,Roll,Heading,Latitude,Longitude,...,GAS:Methane") together with the
# Pergam-specific "GAS:Methane" channel: no other vendor's file shows both.
match-regex: 'Pitch,Roll,Heading,Latitude,Longitude.*GAS:Methane'

file-format:
  has-header: true
  separator: ','
  decimal-separator: '.'

data-mapping:
  latitude:
    header: Latitude
  longitude:
    header: Longitude
  date:
    header: Date
    format: 'yyyy/MM/dd'
  time:
    header: Time
    format: 'HH:mm:ss.SSS'
  altitude:
    header: Altitude
  pitch:
    header: Pitch
  roll:
    header: Roll
  heading:
    header: Heading
  ground-speed:
    header: Velocity
  data-values:
    - header: 'GAS:Methane'
      semantic: METHANE
      units: 'ppm·m'
)yaml";

constexpr std::string_view kFalconG1G2 =
    R"yaml(# Pergam Falcon G1/G2 (TDLAS) position file, "*-position.csv", as flown on a
# drone with the Drelmark onboard computer. Same file family as the Falcon
# Plus with a much narrower column set: no leak, fast or slow gas
# diagnostics; "Yaw" instead of "Heading"; extra RTK latitude, longitude and
# altitude columns and an "ALT:Filtered Altitude" column.
name: Pergam Falcon G1/G2 (position CSV)
file-type: CSV
layer-kind: sensor
sensor-type: tdlas
primary-value: 'GAS:Methane'

# The G1/G2 header reads "Pitch,Roll,Yaw,..." where the Plus reads
# "Pitch,Roll,Heading,...", and only the G1/G2 ends in
# "ALT:Filtered Altitude,GAS:Methane,GAS:Status" (the Plus has about 25 gas
# diagnostic columns before "GAS:Methane").
match-regex: 'Pitch,Roll,Yaw,Latitude,Longitude.*ALT:Filtered Altitude,GAS:Methane,GAS:Status'

# Only GAS:Status 0 or 1 marks a valid methane reading; other codes are
# sensor error states, and their rows are dropped at ingest.
row-filter:
  header: 'GAS:Status'
  allowed-values: ['0', '1']

file-format:
  has-header: true
  separator: ','
  decimal-separator: '.'

data-mapping:
  latitude:
    header: Latitude
  longitude:
    header: Longitude
  date:
    header: Date
    format: 'yyyy/MM/dd'
  time:
    header: Time
    format: 'HH:mm:ss.SSS'
  altitude:
    header: Altitude
  pitch:
    header: Pitch
  roll:
    header: Roll
  heading:
    header: Yaw
  ground-speed:
    header: Velocity
  data-values:
    - header: 'GAS:Methane'
      semantic: METHANE
      units: 'ppm·m'
)yaml";

constexpr std::string_view kSensorXFluxAero =
    R"yaml(# SensorX FluX Aero position file, "*-position.csv": a point-source
# (sniffer) methane detector reporting a local concentration in ppm in the
# "GAS:Concentration 1" column, not a path-integrated column density.
name: SensorX FluX Aero (position CSV)
file-type: CSV
layer-kind: sensor
sensor-type: sniffer
primary-value: 'GAS:Concentration 1'

# Both this file and the Falcon Plus begin with the same
# "Pitch,Roll,Heading,Latitude,Longitude" telemetry block; matching on
# "GAS:Concentration 1" instead of "GAS:Methane" keeps them apart.
match-regex: 'Pitch,Roll,Heading,Latitude,Longitude.*GAS:Concentration 1'

file-format:
  has-header: true
  separator: ','
  decimal-separator: '.'

data-mapping:
  latitude:
    header: Latitude
  longitude:
    header: Longitude
  date:
    header: Date
    format: 'yyyy/MM/dd'
  time:
    header: Time
    format: 'HH:mm:ss.SSS'
  altitude:
    header: Altitude
  pitch:
    header: Pitch
  roll:
    header: Roll
  heading:
    header: Heading
  ground-speed:
    header: Velocity
  data-values:
    - header: 'GAS:Concentration 1'
      semantic: METHANE
      units: 'ppm'
)yaml";

constexpr std::string_view kE2Anemometer = R"yaml(# E2 anemometer on a tripod.
name: E2 anemometer (tripod CSV)
file-type: CSV
layer-kind: wind

match-regex: 'tripod_id,latitude,longitude,height,UTC_timestamp.*wind_speed,wind_direction'

file-format:
  has-header: true
  separator: ','
  decimal-separator: '.'

# The header row of column names is followed by a row of unit labels
# ("char,Deg,Deg,m,yyyy-MM-dd HH:mm:ss,..."). That row begins with "char,";
# skipping up to and including it starts ingest at the first measurement.
skip-lines-to:
  match-regex: '^char,'
  skip-matched-line: true

data-mapping:
  latitude:
    header: latitude
  longitude:
    header: longitude
  date:
    header: UTC_timestamp
    format: 'yyyy-MM-dd HH:mm:ss'
  wind-speed:
    header: wind_speed
  wind-direction:
    header: wind_direction
  wind-height:
    header: height
)yaml";

constexpr std::array<BundledTemplateDoc, 4> kBundled = {{
    {"falcon-plus", kFalconPlus},
    {"falcon-g1-g2", kFalconG1G2},
    {"sensorx-flux-aero", kSensorXFluxAero},
    {"e2-anemometer", kE2Anemometer},
}};

FormatError io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return FormatError::io(IoError::from_errno(ec.value()));
  }
  return FormatError::io(IoError::other(ec.message()));
}

FormatError errno_error() {
  return FormatError::io(IoError::from_errno(errno));
}

Result<std::string, FormatError> read_utf8_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(errno_error());
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_error());
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(text)) {
    IoError e;
    e.kind = IoError::Kind::InvalidData;
    e.message = "stream did not contain valid UTF-8";
    return Err(FormatError::io(std::move(e)));
  }
  return text;
}

// The error of one user template file with the file named after its text:
// the template's name alone does not say which file to mend, and a file
// that cannot be read has no name to give.
FormatError in_template_file(FormatError e, const std::filesystem::path& path) {
  const std::string note = fmt::format(" (template file {})", lossy_utf8(path.native()));
  switch (e.kind()) {
    case FormatError::Kind::InvalidTemplate:
      return FormatError::invalid_template(e.name(), e.detail() + note);
    case FormatError::Kind::MissingField:
      return FormatError::missing_field(e.name(), e.detail() + note);
    case FormatError::Kind::InvalidRegex:
      return FormatError::invalid_regex(e.name(), e.detail() + note);
    case FormatError::Kind::Io: {
      IoError io = e.io_error();
      io.message += note;
      return FormatError::io(std::move(io));
    }
    default:
      return e;
  }
}

// "yaml" or "yml" exactly, after the last dot of the name when that dot is
// not its first character.
bool has_template_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(file_name).substr(dot + 1);
  return ext == "yaml" || ext == "yml";
}

// Removes the temporary file unless the save went through.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace

std::span<const BundledTemplateDoc> bundled_template_docs() {
  return kBundled;
}

Result<std::vector<Template>, FormatError> bundled_templates() {
  std::vector<Template> out;
  out.reserve(kBundled.size());
  for (const BundledTemplateDoc& doc : kBundled) {
    QV_ASSIGN_OR_RETURN(Template t, Template::parse(doc.yaml, TemplateSource::Bundled));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<Template>, FormatError> load_user_templates(
    const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<Template> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Err(io_error(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(io_error(ec));
    const fs::path path = folder / it->path().filename();
    std::error_code status_ec;
    // status() follows symbolic links; a dangling one is simply skipped.
    if (!fs::is_regular_file(fs::status(path, status_ec)) || status_ec) continue;
    if (!has_template_extension(path.filename().native())) continue;
    auto text = read_utf8_file(path);
    if (!text) return Err(in_template_file(std::move(text).error(), path));
    auto t = Template::parse(*text, TemplateSource::User);
    if (!t) return Err(in_template_file(std::move(t).error(), path));
    out.push_back(std::move(*t));
  }
  if (ec) return Err(io_error(ec));
  return out;
}

std::string template_file_stem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size());
  while (!name.empty()) {
    const auto c = decode_utf8(name);
    const size_t len = c ? c->length : 1;  // a stray byte counts as one character
    const char32_t cp = c ? c->code_point : 0xFFFD;
    const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') ||
                      (cp >= U'0' && cp <= U'9') || cp == U'-' || cp == U'.' || cp == U'_';
    stem.push_back(keep ? static_cast<char>(cp) : '_');
    name.remove_prefix(len);
  }
  return stem;
}

Result<void, FormatError> refuse_bundled_name(std::string_view name) {
  QV_ASSIGN_OR_RETURN(const std::vector<Template> all, bundled_templates());
  for (const Template& t : all) {
    if (t.name == name) {
      return Err(FormatError::invalid_template(
          std::string(name), "a built-in template has this name; choose another name"));
    }
  }
  return {};
}

Result<std::filesystem::path, FormatError> save_template_to(const std::filesystem::path& folder,
                                                            std::string_view name,
                                                            std::string_view yaml) {
  namespace fs = std::filesystem;
  if (name.empty()) {
    return Err(FormatError::invalid_template("", "a template name must not be empty"));
  }
  QV_TRY(refuse_bundled_name(name));
  // The templates live in the per-user data folder: made like the
  // application's other own folders.
  if (const int err = make_private_dirs(folder)) {
    return Err(FormatError::io(IoError::from_errno(err)));
  }
  const fs::path target = folder / (template_file_stem(name) + ".yaml");

  // A hidden ".tmp" name, which the folder listing never picks up.
  std::random_device random;
  fs::path temp_path;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp_path = folder / fmt::format(".qv-template-{:08x}{:08x}.tmp", random(), random());
    raw = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return Err(errno_error());
  }
  if (raw < 0) return Err(FormatError::io(IoError::from_errno(EEXIST)));
  TempFile temp(temp_path);
  UniqueFd fd(raw);

  size_t written = 0;
  while (written < yaml.size()) {
    const ssize_t n = ::write(fd.get(), yaml.data() + written, yaml.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_error());
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Err(errno_error());
  if (const int err = fd.close_now(); err != 0) {
    return Err(FormatError::io(IoError::from_errno(err)));
  }
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return Err(errno_error());
  temp.keep();
  return target;
}

}  // namespace qv::formats
