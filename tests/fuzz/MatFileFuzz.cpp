// libFuzzer target: the kestrel command's reader of the module's arguments from a MAT-file.
//
// An input is one of two kinds:
//   - Any bytes, written to a file of this process's own and read as the command reads its
//     `--input` file. A file the reader refuses must be refused with a UsageError (the command's
//     message and exit status 2); what it returns must be usable as read.
//   - "KMAT" and a description of a problem file (see Decode below): B, D and X of any shape up
//     to 6-by-6 with any bits as values, HasHHR and ParamSet of several classes, and a params
//     struct of numbers and text. The target writes the file with libmatio, compressed or not,
//     damages it as the input says (bytes changed, the end cut off) and reads it back. Undamaged,
//     it must read back as written: every shape, every value bit for bit, both scalars and every
//     parameter in order. Damaged, it must be refused with a UsageError or read into values that
//     agree with their shapes.
// Whatever is read then goes on as the command goes on: the problem is completed from the
// options' defaults and the module is called on it (at most a few iterations), so that what only
// building the call shows (a params field no struct can have, a start that cannot be drawn) is
// reached. The call may fail with the host's error; it must not crash or abort.
// Any other exception, like any sanitizer report, is a finding.
#include <matio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/SubstituteHost.h"
#include "tools/command/Command.h"
#include "tools/command/Module.h"
#include "tools/data/ModuleData.h"
#include "tools/files/MatFile.h"

namespace {

using KESTREL::tools::DenseMatrix;
using KESTREL::tools::ModuleInput;
using KESTREL::tools::Parameter;

// A file of this process's own, made with mkstemp in TMPDIR (or /tmp), removed when the process
// exits normally.
class ScratchFile {
 public:
  ScratchFile() {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                          "/kestrel_matfile_fuzz_XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) std::abort();
    close(descriptor);
    path_ = pattern;
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Path() {
  static const ScratchFile file;
  return file.path();
}

void Require(bool condition) {
  if (!condition) std::abort();
}

void WriteBytes(const std::string& bytes) {
  std::FILE* file = std::fopen(Path().c_str(), "wb");
  Require(file != nullptr);
  Require(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  Require(std::fclose(file) == 0);
}

std::string ReadBytes() {
  std::string bytes;
  std::FILE* file = std::fopen(Path().c_str(), "rb");
  Require(file != nullptr);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    bytes.append(buffer, got);
  }
  std::fclose(file);
  return bytes;
}

// What was read is usable as read: the shapes agree with the values.
void CheckConsistent(const ModuleInput& input) {
  for (const DenseMatrix* m : {&input.B, &input.D, &input.X}) {
    Require(m->size() == m->rows * m->cols);
    Require(m->size() == 0 || m->data() != nullptr);
  }
  for (const Parameter& parameter : input.params) Require(!parameter.name.empty());
}

// The command's way on from a file it read: the problem completed as `kestrel solve --input`
// completes it, then one module call of a few iterations. B of more than kLargestCalledOrder
// rows (a damaged file may declare one) is left at the reader: its solve would only be slow.
constexpr std::size_t kLargestCalledOrder = 64;

void CallAsTheCommandDoes(ModuleInput input) {
  if (input.Rows() == 0 || input.Rows() > kLargestCalledOrder) return;
  KESTREL::tools::SolveOptions options;
  options.input = Path();
  try {
    KESTREL::tools::CompleteInput(input, options);
    if (input.Find("method") == nullptr) input.Set("method", std::string("RTRNewton"));
    input.Set("Max_Iteration", 5.0);
    input.Set("DEBUG", 0.0);
    const KESTREL::tools::ModuleCall call = KESTREL::tools::CallModule(mexFunction, input, true);
    Require(call.ok || !call.error_message.empty() || !call.error_id.empty());
  } catch (const KESTREL::tools::UsageError&) {
    // The command's answer to a problem it cannot complete or hand over.
  }
}

// ---- The described problem file -------------------------------------------------------------

// Reads the description; past its end every byte is 0.
class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Half() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  double Double() {
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(Byte()) << (8 * k);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
};

struct Field {
  std::string name;
  bool text = false;
  double number = 0;
  std::string characters;
};

struct Description {
  bool compressed = false;
  Matrix b, d, x;
  bool has_hhr = false;
  bool hhr_logical = false;
  double hhr = 0;
  bool has_paramset = false;
  bool paramset_int32 = false;
  double paramset = 1;
  bool has_params = false;
  bool text_utf8 = false;
  std::vector<Field> fields;
  // Bytes to change (offset, then the bits to flip) and where to cut the file (0: nowhere).
  std::vector<std::pair<std::uint16_t, std::uint8_t>> changes;
  std::uint16_t cut = 0;
};

Matrix DecodeMatrix(Decoder& in) {
  Matrix m;
  m.rows = in.Byte() % 7;
  m.cols = in.Byte() % 7;
  for (std::size_t k = 0; k < m.rows * m.cols; ++k) m.values.push_back(in.Double());
  return m;
}

// Field names the solvers read, some they do not, and two no struct of the host may have.
const char* const kFieldNames[] = {"method",
                                   "Tolerance",
                                   "Max_Iteration",
                                   "DEBUG",
                                   "LengthSY",
                                   "Stop_Criterion",
                                   "x",
                                   "A_very_long_field_name_1",
                                   "Tol-rance",
                                   "9lives"};

// "KMAT", then: a flags byte (1 compressed, 2 HasHHR, 4 ParamSet, 8 HasHHR logical, 16
// ParamSet int32, 32 params, 64 text in UTF-8 rather than UTF-16); B, D and X, each as rows and
// cols (bytes, modulo 7) and the values (8 bytes each); HasHHR (1 byte when logical, else 8);
// ParamSet (4 bytes when int32, else 8); the field count (modulo 6) and per field a name index,
// a kind (odd: text) and the value (a length modulo 12 and as many characters, or 8 bytes); then
// the change count (modulo 5), each change as an offset (2 bytes, modulo the file's size) and
// the bits to flip (0 flips the lowest), and the cut (2 bytes, modulo the file's size; 0 cuts
// nothing).
Description Decode(Decoder& in) {
  Description p;
  const std::uint8_t flags = in.Byte();
  p.compressed = flags & 1;
  p.has_hhr = flags & 2;
  p.has_paramset = flags & 4;
  p.hhr_logical = flags & 8;
  p.paramset_int32 = flags & 16;
  p.has_params = flags & 32;
  p.text_utf8 = flags & 64;
  p.b = DecodeMatrix(in);
  p.d = DecodeMatrix(in);
  p.x = DecodeMatrix(in);
  p.hhr = p.hhr_logical ? in.Byte() & 1 : in.Double();
  if (p.paramset_int32) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(in.Byte()) << (8 * k);
    p.paramset = static_cast<std::int32_t>(bits);
  } else {
    p.paramset = in.Double();
  }
  const int field_count = in.Byte() % 6;
  for (int k = 0; k < field_count; ++k) {
    Field field;
    field.name = kFieldNames[in.Byte() % (sizeof kFieldNames / sizeof kFieldNames[0])];
    field.text = in.Byte() & 1;
    if (field.text) {
      static const char kCharacters[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_ .-";
      const int length = in.Byte() % 12;
      for (int c = 0; c < length; ++c) {
        field.characters += kCharacters[in.Byte() % (sizeof kCharacters - 1)];
      }
    } else {
      field.number = in.Double();
    }
    bool repeated = false;
    for (const Field& earlier : p.fields) repeated = repeated || earlier.name == field.name;
    if (!repeated) p.fields.push_back(field);
  }
  const int change_count = in.Byte() % 5;
  for (int k = 0; k < change_count; ++k) {
    const std::uint16_t offset = in.Half();
    p.changes.emplace_back(offset, in.Byte());
  }
  p.cut = in.Half();
  return p;
}

struct VariableFreer {
  void operator()(matvar_t* variable) const { Mat_VarFree(variable); }
};
using VariablePtr = std::unique_ptr<matvar_t, VariableFreer>;

VariablePtr DoubleVariable(const char* name, std::size_t rows, std::size_t cols,
                           const std::vector<double>& values) {
  std::size_t dims[2] = {rows, cols};
  return VariablePtr(Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims,
                                   const_cast<double*>(values.empty() ? nullptr : values.data()),
                                   0));
}

// Text as MATLAB and Octave store it, in UTF-16 code units, or as UTF-8. (Not as libmatio's
// MAT_T_UINT8: in a compressed struct libmatio writes such a field of more than four characters
// so that it cannot read the struct back itself.)
VariablePtr TextVariable(const char* name, const std::string& text, bool utf8) {
  std::size_t dims[2] = {1, text.size()};
  if (utf8) {
    return VariablePtr(
        Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UTF8, 2, dims, const_cast<char*>(text.data()), 0));
  }
  std::vector<std::uint16_t> units(text.begin(), text.end());
  return VariablePtr(Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UINT16, 2, dims, units.data(), 0));
}

std::vector<VariablePtr> Variables(const Description& p) {
  std::vector<VariablePtr> variables;
  variables.push_back(DoubleVariable("B", p.b.rows, p.b.cols, p.b.values));
  variables.push_back(DoubleVariable("D", p.d.rows, p.d.cols, p.d.values));
  variables.push_back(DoubleVariable("X", p.x.rows, p.x.cols, p.x.values));
  std::size_t one[2] = {1, 1};
  if (p.has_hhr && p.hhr_logical) {
    std::uint8_t flag = p.hhr != 0;
    variables.emplace_back(
        Mat_VarCreate("HasHHR", MAT_C_UINT8, MAT_T_UINT8, 2, one, &flag, MAT_F_LOGICAL));
  } else if (p.has_hhr) {
    variables.push_back(DoubleVariable("HasHHR", 1, 1, {p.hhr}));
  }
  if (p.has_paramset && p.paramset_int32) {
    std::int32_t set = static_cast<std::int32_t>(p.paramset);
    variables.emplace_back(Mat_VarCreate("ParamSet", MAT_C_INT32, MAT_T_INT32, 2, one, &set, 0));
  } else if (p.has_paramset) {
    variables.push_back(DoubleVariable("ParamSet", 1, 1, {p.paramset}));
  }
  if (p.has_params) {
    std::vector<const char*> names;
    for (const Field& field : p.fields) names.push_back(field.name.c_str());
    names.push_back(nullptr);
    VariablePtr params(Mat_VarCreateStruct2("params", 2, one, names.data()));
    for (const Field& field : p.fields) {
      VariablePtr value = field.text
                              ? TextVariable(field.name.c_str(), field.characters, p.text_utf8)
                              : DoubleVariable(field.name.c_str(), 1, 1, {field.number});
      Mat_VarFree(
          Mat_VarSetStructFieldByName(params.get(), field.name.c_str(), 0, value.release()));
    }
    variables.push_back(std::move(params));
  }
  return variables;
}

// Writes the file; false when libmatio will not (nothing to check then).
bool WriteDescribed(const Description& p) {
  mat_t* file = Mat_CreateVer(Path().c_str(), nullptr, MAT_FT_MAT5);
  if (file == nullptr) return false;
  bool written = true;
  for (const VariablePtr& variable : Variables(p)) {
    written = written && variable &&
              Mat_VarWrite(file, variable.get(),
                           p.compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE) == 0;
  }
  return Mat_Close(file) == 0 && written;
}

// Damages the written file as described; false when it stays as written.
bool Damage(const Description& p) {
  if (p.changes.empty() && p.cut == 0) return false;
  std::string bytes = ReadBytes();
  if (bytes.empty()) return false;
  for (const auto& [offset, bits] : p.changes) {
    bytes[offset % bytes.size()] ^= static_cast<char>(bits != 0 ? bits : 1);
  }
  if (p.cut != 0) bytes.resize(p.cut % bytes.size());
  WriteBytes(bytes);
  return true;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckMatrix(const DenseMatrix& read, const Matrix& written) {
  Require(read.rows == written.rows && read.cols == written.cols);
  Require(read.size() == written.values.size());
  for (std::size_t k = 0; k < written.values.size(); ++k) {
    Require(SameBits(read.data()[k], written.values[k]));
  }
}

// D as written, or a row of it (as SciPy saves a 1-D array) read back as the column the module
// takes, with the same values in the same order.
void CheckWeights(const DenseMatrix& read, const Matrix& written) {
  if (written.rows == 1 && written.cols > 1) {
    Require(read.rows == written.cols && read.cols == 1);
    Require(read.size() == written.values.size());
    for (std::size_t k = 0; k < written.values.size(); ++k) {
      Require(SameBits(read.data()[k], written.values[k]));
    }
    return;
  }
  CheckMatrix(read, written);
}

// An undamaged file reads back as written.
void CheckExact(const ModuleInput& input, const Description& p) {
  CheckMatrix(input.B, p.b);
  CheckWeights(input.D, p.d);
  CheckMatrix(input.X, p.x);
  Require(SameBits(input.hhr, p.has_hhr ? (p.hhr_logical ? (p.hhr != 0 ? 1.0 : 0.0) : p.hhr) : 0));
  Require(SameBits(input.paramset, p.has_paramset ? p.paramset : 1));
  Require(input.params.size() == (p.has_params ? p.fields.size() : 0));
  for (std::size_t k = 0; k < input.params.size(); ++k) {
    const Parameter& read = input.params[k];
    const Field& written = p.fields[k];
    Require(read.name == written.name);
    if (written.text) {
      const auto* text = std::get_if<std::string>(&read.value);
      Require(text != nullptr && *text == written.characters);
    } else {
      const auto* number = std::get_if<double>(&read.value);
      Require(number != nullptr && SameBits(*number, written.number));
    }
  }
}

void RunDescribed(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const Description p = Decode(in);
  if (!WriteDescribed(p)) return;
  const bool damaged = Damage(p);
  std::vector<std::string> warnings;
  try {
    ModuleInput input = KESTREL::tools::ReadModuleInput(Path(), warnings);
    CheckConsistent(input);
    if (!damaged) CheckExact(input, p);
    CallAsTheCommandDoes(std::move(input));
  } catch (const KESTREL::tools::UsageError& error) {
    // A sound file of the reader's own kind must not be refused (one with a field name that
    // MATLAB and Octave cannot have is refused); the reason goes with the finding.
    bool foreign_name = false;
    for (const Field& field : p.fields) {
      foreign_name = foreign_name || (p.has_params && !KESTREL::tools::IsFieldName(field.name));
    }
    if (!damaged && !foreign_name) {
      std::fprintf(stderr, "a sound file was refused: %s\n", error.what());
    }
    Require(damaged || foreign_name);
  }
}

void RunRaw(const std::uint8_t* data, std::size_t size) {
  WriteBytes(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> warnings;
  try {
    ModuleInput input = KESTREL::tools::ReadModuleInput(Path(), warnings);
    CheckConsistent(input);
    CallAsTheCommandDoes(std::move(input));
  } catch (const KESTREL::tools::UsageError&) {
    // The documented answer to a file that is not a usable input.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "KMAT", 4) == 0) {
    RunDescribed(data + 4, size - 4);
  } else {
    RunRaw(data, size);
  }
  return 0;
}
