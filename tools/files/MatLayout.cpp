#include "tools/files/MatLayout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "tools/data/ByteSize.h"

namespace KESTREL::tools {
namespace {

// Level-5 element types.
constexpr std::uint32_t kMiInt8 = 1;
constexpr std::uint32_t kMiInt32 = 5;
constexpr std::uint32_t kMiUint32 = 6;
constexpr std::uint32_t kMiMatrix = 14;
constexpr std::uint32_t kMiCompressed = 15;

// Level-5 array classes.
constexpr unsigned kCellClass = 1;
constexpr unsigned kStructClass = 2;
constexpr unsigned kObjectClass = 3;
constexpr unsigned kCharClass = 4;
constexpr unsigned kSparseClass = 5;
constexpr unsigned kFirstNumericClass = 6;  // double, then single and the integers
constexpr unsigned kLastNumericClass = 15;

constexpr std::uint32_t kComplexFlag = 0x0800;
constexpr std::uint64_t kLevel5HeaderBytes = 128;
constexpr std::uint64_t kLevel4HeaderBytes = 20;
// deflate expands by about 1032:1 at most; the slack covers headers and empty arrays.
constexpr double kMaxDeflateRatio = 1032;
constexpr double kDeclaredSlackBytes = 64 * 1024;

// Deeper nesting of cells and structs than any problem file has; the limit keeps a hostile
// file from exhausting the stack.
constexpr int kMaxDepth = 32;
// How much of a compressed variable the scan inflates: all of a problem's small variables, and
// the headers of its large ones.
constexpr std::size_t kInflatedPrefixBytes = 64 * 1024;

std::uint32_t Swapped(std::uint32_t value) { return __builtin_bswap32(value); }

// Bytes the scan reads, in the byte order of the file they come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // How many bytes there are to read.
  virtual std::uint64_t size() const = 0;
  // False when there are fewer than count bytes at offset.
  virtual bool Read(std::uint64_t offset, void* out, std::size_t count) const = 0;

  void set_swapped(bool swapped) { swapped_ = swapped; }
  bool swapped() const { return swapped_; }
  bool Read32(std::uint64_t offset, std::uint32_t& value) const {
    if (!Read(offset, &value, sizeof value)) return false;
    if (swapped_) value = Swapped(value);
    return true;
  }
  // Up to count bytes of text at offset, as far as there are bytes, to its first zero.
  std::string Text(std::uint64_t offset, std::size_t count) const {
    if (offset >= size()) return std::string();
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(count, size() - offset)),
                     '\0');
    if (!Read(offset, text.data(), text.size())) return std::string();
    return text.substr(0, text.find('\0'));
  }

 private:
  bool swapped_ = false;
};

class FileBytes : public ByteSource {
 public:
  explicit FileBytes(const std::string& path)
      : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat status {};
    if (descriptor_ >= 0 && ::fstat(descriptor_, &status) == 0) {
      size_ = static_cast<std::uint64_t>(status.st_size);
    }
  }
  ~FileBytes() override {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  std::uint64_t size() const override { return size_; }
  bool Read(std::uint64_t offset, void* out, std::size_t count) const override {
    if (descriptor_ < 0 || offset > size_ || count > size_ - offset) return false;
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got =
          ::pread(descriptor_, bytes + done, count - done, static_cast<off_t>(offset + done));
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int descriptor_;
  std::uint64_t size_ = 0;
};

// The first bytes a compressed variable inflates to.
class InflatedBytes : public ByteSource {
 public:
  explicit InflatedBytes(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* out, std::size_t count) const override {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), count,
                static_cast<char*>(out));
    return true;
  }

 private:
  std::vector<char> bytes_;
};

struct Element {
  std::uint32_t type = 0;
  std::uint64_t data = 0;   // where its data starts
  std::uint32_t bytes = 0;  // the length of its data
};

// The elements of one region of the file, one after another, each in the long form (an
// 8-byte tag, the data, padding to 8 bytes) or the small one (a 4-byte tag and up to 4 bytes).
class Elements {
 public:
  Elements(const ByteSource& file, std::uint64_t begin, std::uint64_t end)
      : file_(file), at_(begin), end_(end) {}

  bool AtEnd() const { return at_ >= end_; }
  // What the region still holds, in bytes.
  std::uint64_t left() const { return end_ - at_; }
  // Whether the bytes to read ran out before the region did (only the start of a compressed
  // variable is inflated): what lies beyond is unknown, not damaged.
  bool Unknown() const { return unknown_; }

  // The next element; false, with damage saying why, when none fits the region (or, with
  // Unknown(), when it lies beyond the bytes there are).
  bool Next(Element& element, std::string& damage) {
    std::uint32_t first = 0;
    if (end_ - at_ >= 8 && at_ + 8 > file_.size()) {
      unknown_ = true;
      return false;
    }
    if (end_ - at_ < 8 || !file_.Read32(at_, first)) {
      damage = "ends inside the header of one of its parts";
      return false;
    }
    if ((first >> 16) != 0) {
      element = {first & 0xffff, at_ + 4, first >> 16};
      at_ += 8;
      if (element.bytes > 4) {
        damage = "has a malformed part";
        return false;
      }
      return true;
    }
    std::uint32_t bytes = 0;
    file_.Read32(at_ + 4, bytes);
    element = {first, at_ + 8, bytes};
    if (bytes > end_ - element.data) {
      damage = "has a part whose data runs past the end of the variable";
      return false;
    }
    at_ = std::min<std::uint64_t>(end_,
                                  element.data + ((std::uint64_t{bytes} + 7) & ~std::uint64_t{7}));
    return true;
  }

 private:
  const ByteSource& file_;
  std::uint64_t at_;
  std::uint64_t end_;
  bool unknown_ = false;
};

// Bytes per value of a level-5 data type; 0 for a type that holds no array values.
std::uint64_t StoredSize(std::uint32_t type) {
  switch (type) {
    case 1:   // miINT8
    case 2:   // miUINT8
    case 16:  // miUTF8
      return 1;
    case 3:   // miINT16
    case 4:   // miUINT16
    case 17:  // miUTF16
      return 2;
    case 5:   // miINT32
    case 6:   // miUINT32
    case 7:   // miSINGLE
    case 18:  // miUTF32
      return 4;
    case 9:   // miDOUBLE
    case 12:  // miINT64
    case 13:  // miUINT64
      return 8;
    default:
      return 0;
  }
}

std::string ValuesText(std::uint64_t count) {
  return count == 1 ? "1 value" : std::to_string(count) + " values";
}

std::string ShapeText(const std::vector<std::uint64_t>& shape) {
  std::string text;
  for (const std::uint64_t extent : shape)
    text += (text.empty() ? "" : "-by-") + std::to_string(extent);
  return text;
}

struct ArrayCheck {
  std::string name;
  std::string damage;
  std::uint64_t sparse_entries = 0;
};

// Of a compressed variable only the start is inflated: a part whose data lies beyond it is
// unknown, and the check ends there without a verdict.
bool Beyond(const ByteSource& file, const Element& element) {
  return element.data + element.bytes > file.size();
}

ArrayCheck CheckArray(const ByteSource& file, std::uint64_t begin, std::uint64_t end, int depth);

// The arrays a cell or struct holds, each a miMATRIX element of its own, so at least 8 bytes.
// A claim beyond that is refused before libmatio, which makes a header for each one it is told
// of, reads the variable.
std::string CheckNested(const ByteSource& file, Elements& elements, std::uint64_t count,
                        const std::vector<std::string>& field_names, int depth) {
  const char* const members = field_names.empty() ? " cells" : " fields";
  if (count > elements.left() / 8) {
    return "claims " + std::to_string(count) + members + " in " + std::to_string(elements.left()) +
           " bytes, which cannot hold them";
  }
  std::string damage;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::string which = field_names.empty()
                                  ? std::string("a cell")
                                  : "a field '" + field_names[k % field_names.size()] + "'";
    Element nested;
    if (!elements.Next(nested, damage)) {
      return elements.AtEnd() ? "holds fewer" + std::string(members) + " than its dimensions say"
                              : damage;
    }
    if (nested.type != kMiMatrix) return "has " + which + " that is not an array";
    const ArrayCheck inner = CheckArray(file, nested.data, nested.data + nested.bytes, depth + 1);
    if (!inner.damage.empty()) return "has " + which + " that " + inner.damage;
  }
  return std::string();
}

std::string CheckStruct(const ByteSource& file, Elements& elements, unsigned array_class,
                        std::uint64_t count, int depth) {
  std::string damage;
  Element part;
  // An object names its class first.
  if (array_class == kObjectClass && !elements.Next(part, damage)) return damage;
  Element length;
  Element names;
  std::uint32_t name_length = 0;
  if (!elements.Next(length, damage) || Beyond(file, length) || !elements.Next(names, damage)) {
    return damage;
  }
  if (length.type != kMiInt32 || length.bytes != 4 || !file.Read32(length.data, name_length) ||
      names.type != kMiInt8 || (name_length == 0 && names.bytes != 0)) {
    return "has malformed field names";
  }
  std::vector<std::string> field_names;
  for (std::uint64_t at = 0; name_length != 0 && at + name_length <= names.bytes;
       at += name_length) {
    field_names.push_back(file.Text(names.data + at, name_length));
  }
  std::uint64_t fields = 0;
  if (__builtin_mul_overflow(count, field_names.size(), &fields)) {
    return "has more fields than a file can hold";
  }
  return field_names.empty() ? std::string()
                             : CheckNested(file, elements, fields, field_names, depth);
}

std::string CheckValues(Elements& elements, bool complex, std::uint64_t count,
                        const std::vector<std::uint64_t>& shape) {
  std::string damage;
  for (int part = 0; part < (complex ? 2 : 1); ++part) {
    Element values;
    if (elements.AtEnd()) return count == 0 ? std::string() : "has no data";
    if (!elements.Next(values, damage)) return damage;
    const std::uint64_t size = StoredSize(values.type);
    // A type that holds no values is libmatio's to refuse.
    if (size != 0 && values.bytes / size < count) {
      return "holds " + ValuesText(values.bytes / size) + " where its dimensions " +
             ShapeText(shape) + " need " + std::to_string(count) + " (" +
             ByteSizeText(static_cast<double>(count) * static_cast<double>(size)) + ")";
    }
  }
  return std::string();
}

// The parts of a sparse array: the row indices (ir), the column starts (jc, one more than its
// columns), and the values (pr, and pi when complex). Each must hold as many values as the
// last column start says the array has; what libmatio reads is checked entry by entry later.
std::string CheckSparse(const ByteSource& file, Elements& elements, bool complex,
                        const std::vector<std::uint64_t>& shape) {
  const char* const names[] = {"row indices", "column starts", "values", "imaginary parts"};
  Element parts[4];
  std::string damage;
  const int count = complex ? 4 : 3;
  for (int k = 0; k < count; ++k) {
    if (elements.AtEnd()) return "has no " + std::string(names[k]);
    if (!elements.Next(parts[k], damage)) return elements.Unknown() ? std::string() : damage;
  }
  const std::uint64_t columns = shape.size() == 2 ? shape[1] : 0;
  const std::uint64_t index_size = StoredSize(parts[1].type);
  if (index_size != 4 || StoredSize(parts[0].type) != 4) {
    return "has row indices or column starts that are not 32-bit integers";
  }
  if (parts[1].bytes / 4 != columns + 1) {
    return "has " + ValuesText(parts[1].bytes / 4) + " as column starts where its " +
           std::to_string(columns) + " columns need " + std::to_string(columns + 1);
  }
  std::uint32_t entries = 0;
  if (Beyond(file, parts[1]) || !file.Read32(parts[1].data + columns * 4, entries)) {
    return std::string();  // beyond the inflated start: libmatio's data is checked later
  }
  for (int k = 0; k < count; ++k) {
    if (k == 1) continue;
    const std::uint64_t size = StoredSize(parts[k].type);
    if (size != 0 && parts[k].bytes / size < entries) {
      return "holds " + ValuesText(parts[k].bytes / size) + " as " + names[k] +
             " where its column starts say it has " + std::to_string(entries) + " entries";
    }
  }
  return std::string();
}

// A level-5 array stored uncompressed in [begin, end): flags, dimensions, name, then what its
// class holds.
ArrayCheck CheckArray(const ByteSource& file, std::uint64_t begin, std::uint64_t end, int depth) {
  ArrayCheck result;
  if (begin == end) return result;  // an empty element: an unset cell or field
  if (depth > kMaxDepth) {
    result.damage = "is nested deeper than kestrel reads";
    return result;
  }
  Elements elements(file, begin, end);
  Element flags;
  Element dims;
  Element name;
  std::uint32_t flag_word = 0;
  if (!elements.Next(flags, result.damage) || Beyond(file, flags)) return result;
  if (flags.type != kMiUint32 || flags.bytes != 8 || !file.Read32(flags.data, flag_word)) {
    result.damage = "has malformed array flags";
    return result;
  }
  if (!elements.Next(dims, result.damage) || Beyond(file, dims)) return result;
  if (dims.type != kMiInt32 || dims.bytes < 8 || dims.bytes % 4 != 0) {
    result.damage = "has malformed dimensions";
    return result;
  }
  std::vector<std::uint64_t> shape;
  std::uint64_t count = 1;
  bool overflow = false;
  for (std::uint64_t at = 0; at < dims.bytes; at += 4) {
    std::uint32_t extent = 0;
    file.Read32(dims.data + at, extent);
    shape.push_back(extent);
    overflow = overflow || __builtin_mul_overflow(count, extent, &count);
  }
  if (!elements.Next(name, result.damage)) return result;
  if (name.type != kMiInt8) {
    result.damage = "has a malformed name";
    return result;
  }
  result.name = file.Text(name.data, std::min<std::uint32_t>(name.bytes, 4096));
  if (Beyond(file, name) && result.name.size() == std::min<std::uint64_t>(name.bytes, 4096)) {
    return result;  // perhaps not the whole name, and nothing after it
  }
  if (overflow) {
    result.damage = "has dimensions " + ShapeText(shape) + " whose product no file can hold";
    return result;
  }
  const unsigned array_class = flag_word & 0xff;
  std::uint32_t entries = 0;
  if (array_class == kSparseClass && file.Read32(flags.data + 4, entries)) {
    result.sparse_entries = entries;  // nzmax, what libmatio sizes the arrays by
  }
  if (array_class == kCellClass) {
    result.damage = CheckNested(file, elements, count, {}, depth);
  } else if (array_class == kStructClass || array_class == kObjectClass) {
    result.damage = CheckStruct(file, elements, array_class, count, depth);
  } else if (array_class == kCharClass ||
             (array_class >= kFirstNumericClass && array_class <= kLastNumericClass)) {
    result.damage = CheckValues(elements, (flag_word & kComplexFlag) != 0, count, shape);
  } else if (array_class == kSparseClass) {
    result.damage = CheckSparse(file, elements, (flag_word & kComplexFlag) != 0, shape);
  }
  // Function handles and the like are refused by class later on.
  return result;
}

// The first bytes (at most limit) the zlib stream at [offset, offset + length) inflates to.
struct Inflated {
  std::string bytes;
  bool damaged = false;      // the stream is corrupt within them
  bool ended_early = false;  // the stream ran out of input before its end and before limit
};

Inflated InflatePrefix(const ByteSource& file, std::uint64_t offset, std::uint64_t length,
                       std::size_t limit) {
  Inflated result;
  z_stream stream{};
  if (::inflateInit(&stream) != Z_OK) return result;
  result.bytes.resize(limit);
  stream.next_out = reinterpret_cast<Bytef*>(result.bytes.data());
  stream.avail_out = static_cast<uInt>(limit);
  std::vector<char> input(16384);
  std::uint64_t consumed = 0;
  int status = Z_OK;
  while (status == Z_OK && stream.avail_out > 0) {
    if (stream.avail_in == 0) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), length - consumed));
      if (chunk == 0 || !file.Read(offset + consumed, input.data(), chunk)) break;
      consumed += chunk;
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(chunk);
    }
    status = ::inflate(&stream, Z_NO_FLUSH);
  }
  result.damaged = status == Z_DATA_ERROR || status == Z_NEED_DICT;
  result.ended_early = !result.damaged && status != Z_STREAM_END && stream.avail_out > 0;
  result.bytes.resize(limit - stream.avail_out);
  ::inflateEnd(&stream);
  return result;
}

// A compressed variable at [offset, end) of the file: its start inflated and checked as an
// uncompressed one would be, as far as it goes.
ArrayCheck CheckCompressed(const ByteSource& file, std::uint64_t offset, std::uint64_t end) {
  ArrayCheck result;
  const Inflated inflated = InflatePrefix(file, offset + 8, end - offset - 8, kInflatedPrefixBytes);
  InflatedBytes content(inflated.bytes);
  content.set_swapped(file.swapped());
  std::uint32_t type = 0;
  std::uint32_t bytes = 0;
  const bool tagged = content.Read32(0, type) && content.Read32(4, bytes) && type == kMiMatrix;
  // What inflated names the variable even when the rest is damaged.
  const ArrayCheck array =
      tagged ? CheckArray(content, 8, 8 + std::uint64_t{bytes}, 0) : ArrayCheck{};
  result.name = array.name;
  result.sparse_entries = array.sparse_entries;
  if (inflated.damaged) {
    result.damage = "cannot be inflated: its compressed data is damaged";
  } else if (!tagged) {
    result.damage = "does not hold a variable once inflated";
  } else if (static_cast<double>(bytes) > MaxDeclaredBytes(end - offset)) {
    result.damage = "claims to inflate to " + std::to_string(bytes) + " bytes, more than its " +
                    std::to_string(end - offset) + " compressed bytes can hold";
  } else if (inflated.ended_early && inflated.bytes.size() < 8 + std::uint64_t{bytes}) {
    result.damage = "is cut short: its compressed data ends before the variable does";
  } else {
    result.damage = array.damage;
  }
  return result;
}

std::string CutShort(std::uint64_t end, std::uint64_t size) {
  return "is cut short: it ends " + std::to_string(end - size) + " bytes past the end of the file";
}

MatLayout ScanLevel5(FileBytes& file) {
  MatLayout layout;
  layout.file_size = file.size();
  std::uint16_t indicator = 0;
  if (!file.Read(126, &indicator, sizeof indicator)) return layout;
  // The writer stored 'M' 'I' as one 16-bit number in its own byte order.
  file.set_swapped(indicator != ('M' << 8 | 'I'));
  for (std::uint64_t offset = kLevel5HeaderBytes; offset < file.size();) {
    MatVariableLayout variable;
    variable.offset = offset;
    std::uint32_t type = 0;
    std::uint32_t bytes = 0;
    if (!file.Read32(offset, type) || !file.Read32(offset + 4, bytes)) {
      variable.end = offset + 8;
      variable.damage = "is cut short: the file ends inside its header";
      layout.variables.push_back(variable);
      break;
    }
    variable.end = offset + 8 + bytes;
    variable.compressed = type == kMiCompressed;
    if (type != kMiMatrix && type != kMiCompressed) {
      variable.damage = "is not stored as a variable (an element of type " + std::to_string(type) +
                        " stands where a variable should start)";
      layout.variables.push_back(variable);
      break;
    }
    if (variable.end > file.size()) {
      // What there is of it may still name it.
      variable.damage = CutShort(variable.end, file.size());
      variable.name = type == kMiMatrix ? CheckArray(file, offset + 8, file.size(), 0).name
                                        : CheckCompressed(file, offset, file.size()).name;
    } else {
      const ArrayCheck check = type == kMiMatrix ? CheckArray(file, offset + 8, variable.end, 0)
                                                 : CheckCompressed(file, offset, variable.end);
      variable.name = check.name;
      variable.damage = check.damage;
      variable.sparse_entries = check.sparse_entries;
    }
    layout.variables.push_back(variable);
    offset = variable.end;
  }
  return layout;
}

// A level-4 type code MOPT: machine format M (0 to 4), O = 0, precision P (0 to 5), text or
// sparse flag T (0 to 2).
bool IsLevel4Type(std::uint32_t type) {
  return type <= 4052 && (type / 100) % 10 == 0 && (type / 10) % 10 <= 5 && type % 10 <= 2;
}

MatLayout ScanLevel4(const ByteSource& file) {
  static const std::uint64_t kPrecisionBytes[] = {8, 4, 4, 2, 2, 1};
  MatLayout layout;
  layout.file_size = file.size();
  for (std::uint64_t offset = 0; offset < file.size();) {
    MatVariableLayout variable;
    variable.offset = offset;
    std::uint32_t header[5] = {};
    if (!file.Read(offset, header, sizeof header)) {
      variable.end = offset + kLevel4HeaderBytes;
      variable.damage = "is cut short: the file ends inside its header";
      layout.variables.push_back(variable);
      break;
    }
    // The type code tells the byte order the header is in.
    if (!IsLevel4Type(header[0])) {
      for (std::uint32_t& word : header) word = Swapped(word);
    }
    const std::uint32_t type = header[0];
    const std::uint32_t name_length = header[4];
    if (!IsLevel4Type(type)) {
      variable.damage = "has a header kestrel cannot read";
      layout.variables.push_back(variable);
      break;
    }
    variable.name =
        file.Text(offset + kLevel4HeaderBytes, std::min<std::uint32_t>(name_length, 4096));
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
    const std::uint64_t parts = header[3] != 0 ? 2 : 1;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(header[1]), header[2], &values) ||
        __builtin_mul_overflow(values, kPrecisionBytes[(type / 10) % 10] * parts, &bytes) ||
        __builtin_add_overflow(offset + kLevel4HeaderBytes + name_length, bytes, &variable.end)) {
      variable.damage = "has dimensions whose product no file can hold";
      layout.variables.push_back(variable);
      break;
    }
    if (variable.end > file.size()) variable.damage = CutShort(variable.end, file.size());
    layout.variables.push_back(variable);
    offset = variable.end;
  }
  return layout;
}

}  // namespace

double MaxDeclaredBytes(std::uint64_t stored_bytes) {
  return kMaxDeflateRatio * static_cast<double>(stored_bytes) + kDeclaredSlackBytes;
}

MatLayout ScanMatFile(const std::string& path, int level) {
  FileBytes file(path);
  return level == 4 ? ScanLevel4(file) : ScanLevel5(file);
}

}  // namespace KESTREL::tools
