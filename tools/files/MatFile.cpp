#include "tools/files/MatFile.h"

#include <matio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "tools/data/ByteSize.h"
#include "tools/data/SparseMatrix.h"
#include "tools/files/MatLayout.h"
#include "tools/files/OutputFile.h"

namespace KESTREL::tools {

const char* const kResultVariableNames[15] = {"point",        "cost",
                                              "gradnorm",     "gradnorm_ratio",
                                              "iterations",   "nf",
                                              "ng",           "nR",
                                              "nV",           "nVp",
                                              "nH",           "time",
                                              "cost_history", "gradnorm_history",
                                              "time_history"};

namespace {

struct FileCloser {
  void operator()(mat_t* file) const { Mat_Close(file); }
};
using FilePtr = std::unique_ptr<mat_t, FileCloser>;

struct VariableFreer {
  void operator()(matvar_t* variable) const { Mat_VarFree(variable); }
};
using VariablePtr = std::unique_ptr<matvar_t, VariableFreer>;

// libmatio reports problems through a log function; keep its last message for our own error
// instead of letting it print.
std::string g_last_matio_message;

void KeepMatioMessage(int /*level*/, char* message) {
  g_last_matio_message = message != nullptr ? message : "";
}

void QuietMatio() {
  static const bool installed = (Mat_LogInitFunc("kestrel", KeepMatioMessage), true);
  (void)installed;
  g_last_matio_message.clear();
}

std::string MatioDetail() {
  return g_last_matio_message.empty() ? std::string() : " (libmatio: " + g_last_matio_message + ")";
}

const char* ClassName(const matvar_t* variable) {
  if (variable->isLogical) return "logical";
  switch (variable->class_type) {
    case MAT_C_CELL:
      return "cell";
    case MAT_C_STRUCT:
      return "struct";
    case MAT_C_OBJECT:
      return "object";
    case MAT_C_CHAR:
      return "char";
    case MAT_C_SPARSE:
      return "sparse";
    case MAT_C_DOUBLE:
      return "double";
    case MAT_C_SINGLE:
      return "single";
    case MAT_C_INT8:
      return "int8";
    case MAT_C_UINT8:
      return "uint8";
    case MAT_C_INT16:
      return "int16";
    case MAT_C_UINT16:
      return "uint16";
    case MAT_C_INT32:
      return "int32";
    case MAT_C_UINT32:
      return "uint32";
    case MAT_C_INT64:
      return "int64";
    case MAT_C_UINT64:
      return "uint64";
    case MAT_C_FUNCTION:
      return "function handle";
    case MAT_C_OPAQUE:
      return "opaque";
    case MAT_C_EMPTY:
      return "empty";
    default:
      return "unknown";
  }
}

// "a single", "an int8": the class name with its article, for "B is a single array".
std::string AClassName(const matvar_t* variable) {
  const std::string name = ClassName(variable);
  return (std::string("aeio").find(name[0]) != std::string::npos ? "an " : "a ") + name;
}

// The product of the dimensions; a product beyond the size range (a damaged file) is the
// largest size, which no data holds.
std::size_t ElementCount(const matvar_t* variable) {
  std::size_t count = 1;
  for (int k = 0; k < variable->rank; ++k) {
    if (__builtin_mul_overflow(count, variable->dims[k], &count)) return SIZE_MAX;
  }
  return count;
}

std::string ShapeText(const matvar_t* variable) {
  std::string text;
  for (int k = 0; k < variable->rank; ++k) {
    text += (k == 0 ? "" : "-by-") + std::to_string(variable->dims[k]);
  }
  return text;
}

bool IsRealNumeric(const matvar_t* variable) {
  switch (variable->class_type) {
    case MAT_C_DOUBLE:
    case MAT_C_SINGLE:
    case MAT_C_INT8:
    case MAT_C_UINT8:
    case MAT_C_INT16:
    case MAT_C_UINT16:
    case MAT_C_INT32:
    case MAT_C_UINT32:
    case MAT_C_INT64:
    case MAT_C_UINT64:
      return variable->isComplex == 0;
    default:
      return false;
  }
}

// A damaged file can give a variable dimensions that its data does not fill (or whose product
// overflows): reading `count` elements of `unit` bytes must stay within the `bytes` libmatio has.
void RequireData(const matvar_t* variable, std::size_t count, std::size_t unit, std::size_t bytes,
                 const std::string& what) {
  std::size_t needed = 0;
  if (__builtin_mul_overflow(count, unit, &needed) || bytes < needed) {
    throw UsageError(what + " holds fewer values than its dimensions " + ShapeText(variable) +
                     " say (the file is damaged); save it again");
  }
}

void RequireData(const matvar_t* variable, std::size_t count, std::size_t unit,
                 const std::string& what) {
  RequireData(variable, count, unit, variable->nbytes, what);
}

template <typename T>
void AppendAs(const void* data, std::size_t count, std::vector<double>& out) {
  out.reserve(count);
  const T* values = static_cast<const T*>(data);
  for (std::size_t k = 0; k < count; ++k) out.push_back(static_cast<double>(values[k]));
}

// `count` values of libmatio's data type `type` at data, which holds `bytes` bytes, as doubles.
// variable and what name them in the message for data too short or of a type that is no number.
std::vector<double> ValuesAsDouble(const matvar_t* variable, matio_types type, const void* data,
                                   std::size_t count, std::size_t bytes, const std::string& what) {
  std::vector<double> values;  // reserved once the data is known to hold count values
  const auto append = [&](auto zero) {
    RequireData(variable, count, sizeof zero, bytes, what);
    AppendAs<decltype(zero)>(data, count, values);
  };
  switch (type) {
    case MAT_T_DOUBLE:
      append(double{});
      break;
    case MAT_T_SINGLE:
      append(float{});
      break;
    case MAT_T_INT8:
      append(std::int8_t{});
      break;
    case MAT_T_UINT8:
      append(std::uint8_t{});
      break;
    case MAT_T_INT16:
      append(std::int16_t{});
      break;
    case MAT_T_UINT16:
      append(std::uint16_t{});
      break;
    case MAT_T_INT32:
      append(std::int32_t{});
      break;
    case MAT_T_UINT32:
      append(std::uint32_t{});
      break;
    case MAT_T_INT64:
      append(std::int64_t{});
      break;
    case MAT_T_UINT64:
      append(std::uint64_t{});
      break;
    default:
      throw UsageError(what + " is stored in a form kestrel cannot read (libmatio data type " +
                       std::to_string(static_cast<int>(type)) + "); save it as a double array");
  }
  return values;
}

// The values of a real numeric or logical variable as doubles, in storage order.
std::vector<double> NumericValues(const matvar_t* variable, const std::string& what) {
  const std::size_t count = ElementCount(variable);
  if (count == 0) return {};
  if (variable->data == nullptr) throw UsageError(what + " has no data that libmatio could read");
  return ValuesAsDouble(variable, variable->data_type, variable->data, count, variable->nbytes,
                        what);
}

// The text of a char variable, one byte per character (code units above 255 become '?').
std::string CharText(const matvar_t* variable, const std::string& what) {
  if (variable->rank != 2 || (variable->dims[0] > 1 && ElementCount(variable) > 0)) {
    throw UsageError(what + " is a " + ShapeText(variable) +
                     " char array; save it as one row of text");
  }
  const std::size_t count = ElementCount(variable);
  std::string text;
  if (count == 0) return text;
  if (variable->data == nullptr) throw UsageError(what + " has no text that libmatio could read");
  switch (variable->data_type) {
    case MAT_T_UINT8:
    case MAT_T_INT8:
    case MAT_T_UTF8:
      RequireData(variable, count, 1, what);
      text.assign(static_cast<const char*>(variable->data), count);
      break;
    case MAT_T_UINT16:
    case MAT_T_INT16:
    case MAT_T_UTF16: {
      RequireData(variable, count, sizeof(std::uint16_t), what);
      const auto* units = static_cast<const std::uint16_t*>(variable->data);
      for (std::size_t k = 0; k < count; ++k) {
        text.push_back(units[k] <= 255 ? static_cast<char>(units[k]) : '?');
      }
      break;
    }
    default:
      throw UsageError(what +
                       " is text in an encoding kestrel cannot read; save it as plain "
                       "text ('...')");
  }
  return text;
}

// Bytes per value as libmatio stores a variable of this class in memory.
double ClassBytes(const matvar_t* variable) {
  switch (variable->class_type) {
    case MAT_C_INT8:
    case MAT_C_UINT8:
      return 1;
    case MAT_C_CHAR:
    case MAT_C_INT16:
    case MAT_C_UINT16:
      return 2;
    case MAT_C_SINGLE:
    case MAT_C_INT32:
    case MAT_C_UINT32:
      return 4;
    default:
      return 8;
  }
}

// The bytes libmatio would allocate to read the variable whose header is info, from its
// dimensions and class, the fields of structs and the cells of cell arrays included.
double DeclaredBytes(matvar_t* info, int depth = 0) {
  double count = 1;
  for (int k = 0; k < info->rank; ++k) count *= static_cast<double>(info->dims[k]);
  if (depth > 32) return count * 8;
  if (info->class_type == MAT_C_STRUCT) {
    const unsigned fields = Mat_VarGetNumberOfFields(info);
    double bytes = count * fields * sizeof(void*);
    for (std::size_t index = 0; index < count && fields != 0; ++index) {
      for (unsigned field = 0; field < fields; ++field) {
        if (matvar_t* nested = Mat_VarGetStructFieldByIndex(info, field, index)) {
          bytes += DeclaredBytes(nested, depth + 1);
        }
      }
    }
    return bytes;
  }
  if (info->class_type == MAT_C_CELL) {
    double bytes = count * sizeof(void*);
    auto* const* cells = static_cast<matvar_t* const*>(info->data);
    for (std::size_t index = 0; cells != nullptr && index < count; ++index) {
      if (cells[index] != nullptr) bytes += DeclaredBytes(cells[index], depth + 1);
    }
    return bytes;
  }
  return count * ClassBytes(info) * (info->isComplex ? 2 : 1);
}

// One --input file: its layout checked up front, then its variables read one by one, each
// after its header has shown that it fits the file and the machine's memory.
class InputFile {
 public:
  InputFile(mat_t* file, std::string path, std::optional<std::uint64_t> available_memory)
      : file_(file), path_(std::move(path)), available_(available_memory) {
    layout_ = ScanMatFile(path_, Mat_GetVersion(file_) == MAT_FT_MAT4 ? 4 : 5);
    NameVariables();
  }

  const std::string& path() const { return path_; }
  std::string What(const std::string& name) const { return name + " in '" + path_ + "'"; }

  // The header of the variable called name, or null when the file has none.
  VariablePtr Info(const char* name) const {
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) return nullptr;
    g_last_matio_message.clear();
    VariablePtr info(Mat_VarReadInfo(file_, name));
    if (!info) {
      throw UsageError(What(name) + " cannot be read by libmatio" + MatioDetail() +
                       "; the file is damaged: " + kSaveAgain);
    }
    return info;
  }

  // The whole variable whose header is info, once its size is shown to be possible and to fit.
  VariablePtr Read(const char* name, matvar_t* info) {
    RequirePlausibleSize(name, info);
    g_last_matio_message.clear();
    VariablePtr variable(Mat_VarRead(file_, name));
    if (!variable) {
      throw UsageError(What(name) + " cannot be read by libmatio" + MatioDetail() +
                       "; the file is damaged: " + kSaveAgain);
    }
    // libmatio's only sign of a compressed variable whose data ends early is a message; what
    // it hands back then is partly unset.
    if (!g_last_matio_message.empty()) {
      throw UsageError(What(name) + " cannot be read completely" + MatioDetail() +
                       "; the file is damaged: " + kSaveAgain);
    }
    return variable;
  }

  // Refuses the double copy of name that a conversion needs when it does not fit beside the
  // variables read so far.
  void RequireConversionFits(const char* name, double bytes) {
    total_ += bytes;
    if (!MayAllocate(total_, available_)) {
      throw UsageError(What(name) + " needs " + ByteSizeText(bytes) +
                       " more to be converted to double, " + ByteSizeText(total_) +
                       " with the variables read before it, more than the " +
                       ByteSizeText(static_cast<double>(*available_)) +
                       " of memory this machine has available; save it as double, free memory "
                       "or solve a smaller problem");
    }
  }

 private:
  static constexpr const char* kSaveAgain =
      "save it again from MATLAB or Octave (Octave: save -v7 FILE.mat B D X params)";

  // Names the variables in file order, from the scan or from libmatio's headers, and refuses
  // the file at its first damaged variable, before libmatio reads that one's header (a damaged
  // header can make it allocate gigabytes).
  void NameVariables() {
    Mat_Rewind(file_);
    for (std::size_t k = 0; k < layout_.variables.size(); ++k) {
      const MatVariableLayout& variable = layout_.variables[k];
      names_.push_back(variable.name);
      if (!variable.damage.empty()) Refuse(k, variable.damage);
      g_last_matio_message.clear();
      VariablePtr info(Mat_VarReadNextInfo(file_));
      if (!info) Refuse(k, "cannot be read by libmatio" + MatioDetail());
      // libmatio leaves the name of a nameless variable null.
      if (names_[k].empty() && info->name != nullptr) names_[k] = info->name;
    }
  }

  [[noreturn]] void Refuse(std::size_t k, const std::string& damage) const {
    throw UsageError("--input '" + path_ + "' is damaged: " + Label(k) + " " + damage + "; " +
                     kSaveAgain);
  }

  std::string Label(std::size_t k) const {
    if (!names_[k].empty()) return "the variable " + names_[k];
    return "variable number " + std::to_string(k + 1) +
           (k > 0 && !names_[k - 1].empty() ? " (after " + names_[k - 1] + ")" : std::string());
  }

  // The bytes libmatio allocates for the variable: for a level-5 sparse array its column starts
  // and the row indices and values its header makes room for, not its dense size.
  double Declared(const char* name, matvar_t* info) const {
    if (info->class_type != MAT_C_SPARSE || Mat_GetVersion(file_) == MAT_FT_MAT4) {
      return DeclaredBytes(info);
    }
    std::uint64_t entries = 0;
    for (const MatVariableLayout& variable : layout_.variables) {
      if (variable.name == name) entries = variable.sparse_entries;
    }
    const double columns = info->rank == 2 ? static_cast<double>(info->dims[1]) : 0;
    return (columns + 1) * sizeof(std::uint32_t) +
           static_cast<double>(entries) *
               (sizeof(std::uint32_t) + sizeof(double) * (info->isComplex ? 2 : 1));
  }

  // Refuses, before libmatio allocates and inflates anything, a variable that claims more than
  // the file can hold or (with the variables read before it) more than the machine has.
  void RequirePlausibleSize(const char* name, matvar_t* info) {
    const double declared = Declared(name, info);
    const std::string claim =
        ShapeText(info) + " " + ClassName(info) + " (" + ByteSizeText(declared) + ")";
    if (declared > MaxDeclaredBytes(layout_.file_size)) {
      throw UsageError(What(name) + " claims to be " + claim + ", more than a file of " +
                       ByteSizeText(static_cast<double>(layout_.file_size)) +
                       " can hold even compressed (at most " +
                       ByteSizeText(MaxDeclaredBytes(layout_.file_size)) +
                       "): the file is damaged; " + kSaveAgain);
    }
    total_ += declared;
    if (!MayAllocate(total_, available_)) {
      throw UsageError(What(name) + " is " + claim +
                       (total_ > declared
                            ? ", " + ByteSizeText(total_) + " with the variables read before it"
                            : std::string()) +
                       ", more than the " + ByteSizeText(static_cast<double>(*available_)) +
                       " of memory this machine has available; free memory or solve a smaller "
                       "problem");
    }
  }

  mat_t* file_;
  std::string path_;
  std::optional<std::uint64_t> available_;
  MatLayout layout_;
  std::vector<std::string> names_;
  double total_ = 0;
};

// A sparse B as libmatio read it: compressed columns whose starts and row indices are checked
// against the size and the arrays there are before any is followed.
SparseMatrix SparseFromMatio(const matvar_t* variable, const std::string& what) {
  const auto* sparse = static_cast<const mat_sparse_t*>(variable->data);
  const std::size_t n = variable->dims[0];
  const std::string damaged = "; the file is damaged: save B again";
  if (sparse == nullptr || (sparse->njc > 0 && sparse->jc == nullptr) ||
      (sparse->nir > 0 && sparse->ir == nullptr) ||
      (sparse->ndata > 0 && sparse->data == nullptr)) {
    throw UsageError(what + " has no data that libmatio could read" + damaged);
  }
  // Values of another class (an integer or logical sparse array, as SciPy saves them) are
  // converted; doubles are read where libmatio holds them.
  std::vector<double> converted;
  const auto* values = static_cast<const double*>(sparse->data);
  if (variable->data_type != MAT_T_DOUBLE && sparse->ndata > 0) {
    converted =
        ValuesAsDouble(variable, variable->data_type, sparse->data, sparse->ndata, SIZE_MAX, what);
    values = converted.data();
  }
  if (sparse->njc != n + 1 || sparse->jc[0] != 0) {
    throw UsageError(what + " has " + std::to_string(sparse->njc) + " column starts where its " +
                     std::to_string(n) + " columns need " + std::to_string(n + 1) + damaged);
  }
  std::vector<SparseEntry> entries;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t begin = sparse->jc[j];
    const std::uint32_t end = sparse->jc[j + 1];
    if (end < begin || end > sparse->nir || end > sparse->ndata) {
      throw UsageError(what + " has column starts that decrease or point past its " +
                       std::to_string(std::min(sparse->nir, sparse->ndata)) + " entries" + damaged);
    }
    for (std::uint32_t k = begin; k < end; ++k) {
      if (sparse->ir[k] >= n) {
        throw UsageError(what + " has the row index " + std::to_string(sparse->ir[k] + 1) +
                         " in column " + std::to_string(j + 1) + ", outside its " +
                         std::to_string(n) + " rows" + damaged);
      }
      // MATLAB and Octave keep a column's rows in increasing order, each once.
      if (k > begin && sparse->ir[k] <= sparse->ir[k - 1]) {
        throw UsageError(what + " stores row " + std::to_string(sparse->ir[k] + 1) + " after row " +
                         std::to_string(sparse->ir[k - 1] + 1) + " in column " +
                         std::to_string(j + 1) +
                         ", where a sparse matrix keeps the rows of a column in increasing "
                         "order, each once" +
                         damaged);
      }
      if (!std::isfinite(values[k])) {
        throw UsageError(what + ": B(" + std::to_string(sparse->ir[k] + 1) + "," +
                         std::to_string(j + 1) + ") is not a finite number; B must be finite");
      }
      entries.push_back({sparse->ir[k], static_cast<std::int64_t>(j), values[k]});
    }
  }
  SparseMatrix matrix = FromEntries(n, std::move(entries), false);
  RequireSymmetric(matrix, what);
  return matrix;
}

std::shared_ptr<const SparseMatrix> ReadSparse(InputFile& file, const char* name,
                                               VariablePtr info) {
  const std::string what = file.What(name);
  if (info->isComplex) {
    throw UsageError(what + " is complex; the Brockett cost needs a real symmetric B: save " +
                     name + " = real(" + name + ") (NumPy: " + name +
                     ".real) if the imaginary part is not meant");
  }
  VariablePtr variable = file.Read(name, info.get());
  if (variable->rank != 2 || variable->dims[0] != variable->dims[1] || variable->dims[0] == 0) {
    throw UsageError(what + " is a " + ShapeText(variable.get()) +
                     " sparse matrix; B must be square (n-by-n, n >= 1)");
  }
  return std::make_shared<const SparseMatrix>(SparseFromMatio(variable.get(), what));
}

DenseMatrix ReadMatrix(InputFile& file, const char* name, VariablePtr info) {
  const std::string what = file.What(name);
  // The header says enough to refuse a matrix before its data is read.
  if (info->class_type == MAT_C_SPARSE) {
    throw UsageError(what + " is sparse; save it as a full matrix: " + name + " = full(" + name +
                     ") (SciPy: " + name + ".toarray())");
  }
  if (info->isComplex) {
    throw UsageError(what + " is complex; the Brockett cost needs real matrices: save " + name +
                     " = real(" + name + ") (NumPy: " + name +
                     ".real) if the imaginary part is not meant");
  }
  if (!IsRealNumeric(info.get()) && !info->isLogical) {
    throw UsageError(what + " is " + AClassName(info.get()) + " array; " + name +
                     " must be a real numeric matrix (double, single, an integer class or "
                     "logical), which kestrel converts to double");
  }
  if (info->rank != 2) {
    throw UsageError(what + " is " + ShapeText(info.get()) + "; " + name +
                     " must be a two-dimensional matrix");
  }
  VariablePtr variable = file.Read(name, info.get());
  DenseMatrix matrix;
  matrix.rows = variable->dims[0];
  matrix.cols = variable->dims[1];
  const std::size_t count = ElementCount(variable.get());
  if (variable->data_type == MAT_T_DOUBLE && count != 0 && variable->data != nullptr) {
    // Already doubles: keep libmatio's block rather than copy it.
    RequireData(variable.get(), count, sizeof(double), what);
    const std::shared_ptr<matvar_t> keeper(variable.release(), VariableFreer());
    matrix.shared = std::shared_ptr<const double>(keeper, static_cast<const double*>(keeper->data));
    return matrix;
  }
  // Another class (single, an integer class, logical) is converted: its doubles come beside it.
  file.RequireConversionFits(name, static_cast<double>(count) * sizeof(double));
  matrix.values = NumericValues(variable.get(), what);
  return matrix;
}

// A real numeric or logical scalar, for HasHHR, ParamSet and numeric fields of params.
double ScalarValue(const matvar_t* variable, const std::string& what) {
  if (!IsRealNumeric(variable) && !variable->isLogical) {
    throw UsageError(what + " is " + AClassName(variable) +
                     (variable->isComplex ? " complex" : "") + " value; it must be a real number");
  }
  if (ElementCount(variable) != 1) {
    throw UsageError(what + " is " + ShapeText(variable) + "; it must be a single number");
  }
  return NumericValues(variable, what)[0];
}

void ReadParams(InputFile& file, ModuleInput& input, std::vector<std::string>& warnings) {
  VariablePtr info = file.Info("params");
  if (!info) return;
  const std::string what = file.What("params");
  if (info->class_type != MAT_C_STRUCT) {
    throw UsageError(what + " is " + AClassName(info.get()) +
                     " value; it must be a struct whose fields are the solver parameters, e.g. "
                     "params.method = 'RSD'");
  }
  if (ElementCount(info.get()) != 1) {
    throw UsageError(what + " is a " + ShapeText(info.get()) +
                     " struct array; it must be a single (1-by-1) struct");
  }
  VariablePtr params = file.Read("params", info.get());
  const unsigned count = Mat_VarGetNumberOfFields(params.get());
  char* const* names = Mat_VarGetStructFieldnames(params.get());
  for (unsigned k = 0; k < count; ++k) {
    // A damaged file can announce fields whose names libmatio could not read.
    if (names == nullptr || names[k] == nullptr) {
      throw UsageError(what + " has a field without a readable name; save the struct again");
    }
    const std::string name = names[k];
    if (!IsFieldName(name)) {
      throw UsageError(what + " has a field named '" + name +
                       "', which is not a field name of MATLAB or Octave (a letter, then "
                       "letters, digits and underscores, at most 63 characters); rename it to "
                       "the parameter meant");
    }
    for (unsigned earlier = 0; earlier < k; ++earlier) {
      if (name == names[earlier]) {
        throw UsageError(what + " has the field '" + name + "' twice; keep one");
      }
    }
    const std::string field_what = "params." + name + " in '" + file.path() + "'";
    const matvar_t* field = Mat_VarGetStructFieldByIndex(params.get(), k, 0);
    if (field == nullptr) throw UsageError(field_what + " has no value; give it one or remove it");
    if (field->class_type == MAT_C_CHAR) {
      const std::string text = CharText(field, field_what);
      if (name != "method") {
        warnings.push_back(field_what + " is the text '" + text +
                           "'; the module takes only numbers as settings and will refuse it: "
                           "store numbers as numbers");
      }
      input.params.push_back({name, text});
    } else {
      if (field->class_type == MAT_C_FUNCTION || field->class_type == MAT_C_OPAQUE) {
        throw UsageError(field_what +
                         " is a function handle; kestrel cannot call MATLAB or "
                         "Octave functions: remove the field");
      }
      input.params.push_back({name, ScalarValue(field, field_what)});
    }
  }
}

}  // namespace

ModuleInput ReadModuleInput(const std::string& path, std::vector<std::string>& warnings,
                            std::optional<std::uint64_t> available_memory, bool optional_start) {
  QuietMatio();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw UsageError("--input '" + path +
                     "' is not a readable file; give the path of a MAT-file "
                     "saved by MATLAB or Octave (Octave: save -v7 FILE.mat B D X params)");
  }
  FilePtr opened(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!opened) {
    throw UsageError("--input '" + path + "' is not a MAT-file libmatio can read" + MatioDetail() +
                     "; save it from MATLAB or Octave with save -v7");
  }
  InputFile file(opened.get(), path, available_memory);
  ModuleInput input;
  for (const auto& [name, target] :
       {std::pair<const char*, DenseMatrix*>{"B", &input.B}, {"D", &input.D}, {"X", &input.X}}) {
    VariablePtr info = file.Info(name);
    if (!info) {
      if (optional_start && target != &input.B) continue;
      throw UsageError("'" + file.path() + "' has no variable " + name +
                       "; the file needs B (n-by-n), D (p-by-1) and X (n-by-p)");
    }
    if (target == &input.B && info->class_type == MAT_C_SPARSE) {
      input.sparse_B = ReadSparse(file, name, std::move(info));
    } else {
      *target = ReadMatrix(file, name, std::move(info));
    }
  }
  // D as a row (SciPy saves a 1-D array as one, and Octave users write [3 2 1]) holds the same
  // diagonal in the same order: the module takes it as the column it then is.
  if (input.D.rows == 1 && input.D.cols > 1) std::swap(input.D.rows, input.D.cols);
  for (const auto& [name, target] :
       {std::pair<const char*, double*>{"HasHHR", &input.hhr}, {"ParamSet", &input.paramset}}) {
    if (VariablePtr info = file.Info(name)) {
      *target = ScalarValue(file.Read(name, info.get()).get(), file.What(name));
      if (target == &input.paramset) input.paramset_given = true;
    }
  }
  ReadParams(file, input, warnings);
  return input;
}

namespace {

VariablePtr DoubleVariable(const char* name, const std::vector<double>& values, std::size_t rows,
                           std::size_t cols) {
  std::size_t dims[2] = {rows, cols};
  // libmatio copies the data.
  return VariablePtr(Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims,
                                   values.empty() ? nullptr : const_cast<double*>(values.data()),
                                   0));
}

// The scalars of the results in the order of kResultVariableNames[1..11].
std::vector<double> ResultScalars(const ModuleResult& result) {
  return {result.cost,       result.gradnorm, result.gradnorm_ratio,
          result.iterations, result.nf,       result.ng,
          result.nR,         result.nV,       result.nVp,
          result.nH,         result.time};
}

std::vector<const std::vector<double>*> ResultHistories(const ModuleResult& result) {
  return {&result.cost_history, &result.gradnorm_history, &result.time_history};
}

VariablePtr TextVariable(const char* name, const std::string& text) {
  std::size_t dims[2] = {1, text.size()};
  return VariablePtr(
      Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UINT8, 2, dims, const_cast<char*>(text.data()), 0));
}

VariablePtr LogicalVariable(const char* name, bool value) {
  std::size_t dims[2] = {1, 1};
  std::uint8_t byte = value ? 1 : 0;
  return VariablePtr(Mat_VarCreate(name, MAT_C_UINT8, MAT_T_UINT8, 2, dims, &byte, MAT_F_LOGICAL));
}

// One field of the info struct: a number, a text, or a flag (a logical).
struct InfoField {
  const char* name;
  std::variant<double, std::string, bool> value;
};

// The run's summary as kestrel_solve's info has it, in this order.
std::vector<InfoField> InfoFields(const ModuleResult& result) {
  return {{"method", result.method},
          {"cost", result.cost},
          {"iterations", result.iterations},
          {"gradnorm", result.gradnorm},
          {"gradnorm_ratio", result.gradnorm_ratio},
          {"stop_reason", result.stop_reason},
          {"converged", result.converged},
          {"criterion", result.criterion},
          {"tolerance", result.tolerance},
          {"line_search_status", result.line_search_status},
          {"nf", result.nf},
          {"ng", result.ng},
          {"nR", result.nR},
          {"nV", result.nV},
          {"nVp", result.nVp},
          {"nH", result.nH},
          {"time", result.time},
          {"solve_seconds", result.solve_seconds}};
}

VariablePtr InfoFieldVariable(const InfoField& field) {
  if (const auto* number = std::get_if<double>(&field.value)) {
    return DoubleVariable(field.name, {*number}, 1, 1);
  }
  if (const auto* text = std::get_if<std::string>(&field.value)) {
    return TextVariable(field.name, *text);
  }
  return LogicalVariable(field.name, std::get<bool>(field.value));
}

VariablePtr StructVariable(const char* name, const std::vector<const char*>& field_names) {
  std::vector<const char*> names = field_names;
  names.push_back(nullptr);  // the list ends with a null name
  const std::size_t one_by_one[2] = {1, 1};
  return VariablePtr(Mat_VarCreateStruct2(name, 2, one_by_one, names.data()));
}

// Gives the struct the field; the struct takes it and returns the unset value it replaces.
void SetField(matvar_t* structure, const char* name, VariablePtr field) {
  Mat_VarFree(Mat_VarSetStructFieldByName(structure, name, 0, field.release()));
}

VariablePtr InfoVariable(const ModuleResult& result) {
  const std::vector<InfoField> fields = InfoFields(result);
  std::vector<const char*> names;
  for (const InfoField& field : fields) names.push_back(field.name);
  VariablePtr info = StructVariable("info", names);
  for (const InfoField& field : fields) SetField(info.get(), field.name, InfoFieldVariable(field));
  return info;
}

// The final point as the n-by-p matrix X, when its "main" field holds n*p values.
const std::vector<double>* FinalPoint(const ModuleResult& result) {
  const std::vector<double>* main = result.MainField();
  if (main == nullptr || result.n == 0 || main->size() != result.n * result.p) return nullptr;
  return main;
}

void WriteMatFile(const OutputTarget& target, const std::string& path, const ModuleResult& result,
                  const std::string& method) {
  errno = 0;
  FilePtr file(Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5));
  if (!file) OutputFailure(target, "cannot be created" + MatioDetail(), errno);

  std::vector<const char*> field_names;
  for (const auto& field : result.point) field_names.push_back(field.first.c_str());
  std::vector<VariablePtr> variables;
  variables.push_back(StructVariable(kResultVariableNames[0], field_names));
  for (const auto& [name, values] : result.point) {
    SetField(variables[0].get(), name.c_str(),
             DoubleVariable(name.c_str(), values, values.size(), 1));
  }
  const std::vector<double> scalars = ResultScalars(result);
  for (std::size_t k = 0; k < scalars.size(); ++k) {
    variables.push_back(DoubleVariable(kResultVariableNames[k + 1], {scalars[k]}, 1, 1));
  }
  const std::vector<const std::vector<double>*> histories = ResultHistories(result);
  for (std::size_t k = 0; k < histories.size(); ++k) {
    variables.push_back(
        DoubleVariable(kResultVariableNames[k + 12], *histories[k], histories[k]->size(), 1));
  }
  variables.push_back(TextVariable("method", method));
  // What a caller of kestrel_solve has: X, f and info.
  if (const std::vector<double>* x = FinalPoint(result)) {
    variables.push_back(DoubleVariable("X", *x, result.n, result.p));
  }
  variables.push_back(DoubleVariable("f", {result.cost}, 1, 1));
  variables.push_back(InfoVariable(result));

  for (const VariablePtr& variable : variables) {
    if (!variable || Mat_VarWrite(file.get(), variable.get(), MAT_COMPRESSION_NONE) != 0) {
      OutputFailure(target,
                    "cannot be written: writing " +
                        (variable ? std::string(variable->name) : std::string("a variable")) +
                        " failed" + MatioDetail(),
                    0);
    }
  }
  if (Mat_Close(file.release()) != 0) {
    OutputFailure(target, "cannot be written: libmatio could not close it" + MatioDetail(), 0);
  }
}

// Whether variable is a real double column (or, with rows 1, a row) holding exactly values.
bool HoldsValues(const matvar_t* variable, const std::vector<double>& values, bool row = false) {
  if (variable == nullptr || variable->class_type != MAT_C_DOUBLE || variable->isComplex ||
      variable->rank != 2 || variable->dims[row ? 1 : 0] != values.size() ||
      variable->dims[row ? 0 : 1] != 1) {
    return false;
  }
  if (values.empty()) return true;
  return variable->data != nullptr && variable->data_type == MAT_T_DOUBLE &&
         variable->nbytes >= values.size() * sizeof(double) &&
         std::memcmp(variable->data, values.data(), values.size() * sizeof(double)) == 0;
}

bool ReadsBack(mat_t* file, const char* name, const std::vector<double>& values) {
  VariablePtr variable(Mat_VarRead(file, name));
  return HoldsValues(variable.get(), values);
}

// Whether variable is the 1-by-N char array of text.
bool HoldsText(const matvar_t* text, const std::string& expected) {
  if (text == nullptr || text->class_type != MAT_C_CHAR || text->rank != 2 || text->dims[0] != 1 ||
      text->dims[1] != expected.size()) {
    return false;
  }
  if (expected.empty()) return true;
  if (text->data == nullptr) return false;
  // libmatio may hand text back in one or two bytes per character.
  const std::size_t unit = text->data_size == 2 ? 2 : 1;
  if (text->nbytes < expected.size() * unit) return false;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const unsigned code = unit == 2 ? static_cast<const std::uint16_t*>(text->data)[k]
                                    : static_cast<const std::uint8_t*>(text->data)[k];
    if (code != static_cast<unsigned char>(expected[k])) return false;
  }
  return true;
}

bool HoldsFlag(const matvar_t* flag, bool expected) {
  return flag != nullptr && flag->isLogical && flag->rank == 2 && flag->dims[0] == 1 &&
         flag->dims[1] == 1 && flag->data != nullptr && flag->nbytes >= 1 &&
         *static_cast<const std::uint8_t*>(flag->data) == (expected ? 1 : 0);
}

bool XReadsBack(mat_t* file, const ModuleResult& result) {
  const std::vector<double>* x = FinalPoint(result);
  VariablePtr variable(Mat_VarRead(file, "X"));
  if (x == nullptr) return variable == nullptr;
  return variable && variable->rank == 2 && variable->dims[0] == result.n &&
         variable->dims[1] == result.p && variable->class_type == MAT_C_DOUBLE &&
         variable->data_type == MAT_T_DOUBLE && !variable->isComplex && variable->data != nullptr &&
         variable->nbytes >= x->size() * sizeof(double) &&
         std::memcmp(variable->data, x->data(), x->size() * sizeof(double)) == 0;
}

bool InfoReadsBack(mat_t* file, const ModuleResult& result) {
  VariablePtr info(Mat_VarRead(file, "info"));
  const std::vector<InfoField> fields = InfoFields(result);
  if (!info || info->class_type != MAT_C_STRUCT ||
      Mat_VarGetNumberOfFields(info.get()) != fields.size()) {
    return false;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const matvar_t* field = Mat_VarGetStructFieldByIndex(info.get(), k, 0);
    const InfoField& expected = fields[k];
    const bool holds = std::visit(
        [&](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, double>) return HoldsValues(field, {value});
          if constexpr (std::is_same_v<Value, std::string>) return HoldsText(field, value);
          if constexpr (std::is_same_v<Value, bool>) return HoldsFlag(field, value);
        },
        expected.value);
    if (!holds) return false;
  }
  return true;
}

bool PointReadsBack(mat_t* file, const ModuleResult& result) {
  VariablePtr point(Mat_VarRead(file, kResultVariableNames[0]));
  if (!point || point->class_type != MAT_C_STRUCT ||
      Mat_VarGetNumberOfFields(point.get()) != result.point.size()) {
    return false;
  }
  char* const* names = Mat_VarGetStructFieldnames(point.get());
  for (std::size_t k = 0; k < result.point.size(); ++k) {
    if (names == nullptr || names[k] == nullptr || result.point[k].first != names[k] ||
        !HoldsValues(Mat_VarGetStructFieldByIndex(point.get(), k, 0), result.point[k].second)) {
      return false;
    }
  }
  return true;
}

bool MethodReadsBack(mat_t* file, const std::string& method) {
  VariablePtr text(Mat_VarRead(file, "method"));
  // The method was written and read as a non-empty name before; an empty one has no data.
  return text && text->data != nullptr && HoldsText(text.get(), method);
}

// libmatio reports no failed write: on a full disk its writes and its close all "succeed" and
// leave a short file. So the file is read back, and must hold every value written, bit for bit.
bool FileReadsBack(const std::string& path, const ModuleResult& result, const std::string& method) {
  FilePtr file(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!file || !PointReadsBack(file.get(), result)) return false;
  const std::vector<double> scalars = ResultScalars(result);
  for (std::size_t k = 0; k < scalars.size(); ++k) {
    if (!ReadsBack(file.get(), kResultVariableNames[k + 1], {scalars[k]})) return false;
  }
  const std::vector<const std::vector<double>*> histories = ResultHistories(result);
  for (std::size_t k = 0; k < histories.size(); ++k) {
    if (!ReadsBack(file.get(), kResultVariableNames[k + 12], *histories[k])) return false;
  }
  return MethodReadsBack(file.get(), method) && XReadsBack(file.get(), result) &&
         ReadsBack(file.get(), "f", {result.cost}) && InfoReadsBack(file.get(), result);
}

}  // namespace

void PrepareResults(PendingOutput& output, const ModuleResult& result, const std::string& method) {
  QuietMatio();
  const OutputTarget& target = output.target();
  WriteMatFile(target, output.path(), result, method);
  if (!FileReadsBack(output.path(), result, method)) {
    OutputFailure(target,
                  "cannot be written: the MAT-file libmatio wrote reads back incomplete or "
                  "different (libmatio does not report failed writes; the disk may be full)",
                  0);
  }
}

void WriteResults(const OutputTarget& target, const ModuleResult& result,
                  const std::string& method) {
  PendingOutput output(target);
  PrepareResults(output, result, method);
  output.Commit();
}

void WriteResults(const std::string& path, const ModuleResult& result, const std::string& method) {
  WriteResults(ResolveOutput("--output", path), result, method);
}

}  // namespace KESTREL::tools
