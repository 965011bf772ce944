// Parameters: every solver parameter declared once, in a table of the class that holds it.
//
// An entry names the key a ParameterMap sets it by, the field it sets, its kind, its default, the
// rule CheckParams marks it by ([YES] or [NO]), how CheckParams prints it and what it means (for
// `kestrel methods` and the help text). A class's SetDefaults, SetParams and CheckParams each call
// their base's and then walk the class's own table once, so the three cannot disagree about a key;
// the solver registry (SolverRegistry.h) lists every key a method reads from the same tables.
//
// Kinds: a real is stored as given; an integer is truncated toward zero and saturated
// (TruncateToInteger); a flag is true when that truncated value is not 0; an enumeration is
// truncated and saturated to the 32 bits of its field (TruncateToInt32), so it may hold a value
// outside its names, which prints as "UNKNOWN" and is marked [NO].
//
// A table may also give a key that a base class declares a default of its own (RBFGS's
// InitSteptype, RTRSD's theta and kappa): the base still reads and prints the key, and the class's
// SetDefaults sets the field to its own value after the base has set the base's.
//
// A table is walked only on objects of the class that declares it, or of a class derived from it:
// its entries reach their fields through that class.
#ifndef KESTREL_SOLVERS_PARAMETERS_H
#define KESTREL_SOLVERS_PARAMETERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utilities/ParameterMap.h"

namespace KESTREL {

class Solvers;

enum class ParameterKind { kReal, kInteger, kFlag, kEnumeration };

// Where a printed entry leaves the line: entries share a line, two at most, separated by ",\t".
enum class LineEnd { kSameLine, kEndsLine };

class Parameter {
 public:
  // The number a field holds: a real as double, every other kind as the truncated integer (a
  // flag's 0 or 1, an enumeration's value), so that the largest int64 (RCG's ManDim) stays exact.
  using Value = std::variant<double, std::int64_t>;

  const char* Key() const { return key_; }
  ParameterKind Kind() const { return kind_; }
  const Value& Default() const { return default_; }
  // An enumeration's printed names, by value; empty for the other kinds.
  const std::vector<const char*>& Names() const { return names_; }
  const char* Meaning() const { return meaning_; }
  // The label CheckParams prints before the value, exactly; null for a key that is not printed.
  const char* Label() const { return label_; }
  bool EndsLine() const { return endsLine_ == LineEnd::kEndsLine; }
  // Whether the entry only gives a key of a base class another default.
  bool IsOverride() const { return isOverride_; }

  // The value a ParameterMap setting becomes for this kind.
  Value FromSetting(double setting) const;
  // Writes the field of solver (a flag is true for a non-zero value) / reads it.
  void Store(Solvers& solver, const Value& value) const { store_(solver, value); }
  Value Load(const Solvers& solver) const { return load_(solver); }
  // The rule CheckParams marks the current value by. An enumeration without a rule of its own is
  // valid exactly when the value has a name; any other kind without a rule is always valid.
  bool IsValid(const Solvers& solver) const;
  // Whether CheckParams prints the entry for the solver as it is set now.
  bool IsShown(const Solvers& solver) const;
  // The name of an enumeration value, "UNKNOWN" outside the names.
  const char* NameOf(std::int64_t value) const;

 private:
  template <typename Owner, typename Field>
  friend class Declaration;
  friend class ParameterTable;
  friend Parameter Default(const char* key, Value value);

  Parameter() = default;

  const char* key_ = "";
  ParameterKind kind_ = ParameterKind::kReal;
  Value default_ = 0.0;
  std::vector<const char*> names_;
  const char* meaning_ = "";
  const char* label_ = nullptr;
  LineEnd endsLine_ = LineEnd::kSameLine;
  bool isOverride_ = false;
  std::function<void(Solvers&, const Value&)> store_;
  std::function<Value(const Solvers&)> load_;
  std::function<bool(const Solvers&)> valid_;
  std::function<bool(const Solvers&)> shown_;
};

// The declaration of one parameter of Owner held in a field of type Field, made by Real, Integer,
// Flag or Enumeration below and completed by the calls that print and check it.
template <typename Owner, typename Field>
class Declaration {
 public:
  // Printed by CheckParams under this label (exactly as printed, "Tolerance     :").
  Declaration Printed(const char* label, LineEnd end) && {
    parameter_.label_ = label;
    parameter_.endsLine_ = end;
    return std::move(*this);
  }
  // The rule of the [YES]/[NO] mark, on the value alone...
  Declaration Valid(bool (*rule)(Field value)) && {
    Field Owner::*field = field_;
    parameter_.valid_ = [rule, field](const Solvers& solver) {
      return rule(static_cast<const Owner&>(solver).*field);
    };
    return std::move(*this);
  }
  // ... or on the solver, for a rule that compares the value with another field.
  Declaration Valid(bool (*rule)(const Owner& solver)) && {
    parameter_.valid_ = [rule](const Solvers& solver) {
      return rule(static_cast<const Owner&>(solver));
    };
    return std::move(*this);
  }
  // Printed only while the condition holds (LS_beta only for the Wolfe searches).
  Declaration ShownWhen(bool (*condition)(const Owner& solver)) && {
    parameter_.shown_ = [condition](const Solvers& solver) {
      return condition(static_cast<const Owner&>(solver));
    };
    return std::move(*this);
  }

  operator Parameter() && { return std::move(parameter_); }

 private:
  template <typename O>
  friend Declaration<O, double> Real(const char*, double O::*, double, const char*);
  template <typename O>
  friend Declaration<O, std::int64_t> Integer(const char*, std::int64_t O::*, std::int64_t,
                                              const char*);
  template <typename O>
  friend Declaration<O, bool> Flag(const char*, bool O::*, bool, const char*);
  template <typename O, typename E, std::size_t N>
  friend Declaration<O, E> Enumeration(const char*, E O::*, E, const char* const (&)[N],
                                       const char*);

  Declaration(const char* key, ParameterKind kind, Field Owner::*field, Parameter::Value byDefault,
              const char* meaning, std::vector<const char*> names = {})
      : field_(field) {
    parameter_.key_ = key;
    parameter_.kind_ = kind;
    parameter_.default_ = byDefault;
    parameter_.names_ = std::move(names);
    parameter_.meaning_ = meaning;
    parameter_.store_ = [field](Solvers& solver, const Parameter::Value& value) {
      static_cast<Owner&>(solver).*field = FieldValue(value);
    };
    parameter_.load_ = [field](const Solvers& solver) -> Parameter::Value {
      const Field current = static_cast<const Owner&>(solver).*field;
      if constexpr (std::is_same_v<Field, double>) {
        return current;
      } else {
        return static_cast<std::int64_t>(current);
      }
    };
  }

  static Field FieldValue(const Parameter::Value& value) {
    if constexpr (std::is_same_v<Field, double>) {
      return std::get<double>(value);
    } else if constexpr (std::is_same_v<Field, bool>) {
      return std::get<std::int64_t>(value) != 0;
    } else {
      // An enumeration's value was saturated to 32 bits when it was read; an integer is as is.
      return static_cast<Field>(std::get<std::int64_t>(value));
    }
  }

  Parameter parameter_;
  Field Owner::*field_;
};

// A real parameter: the setting as given.
template <typename Owner>
Declaration<Owner, double> Real(const char* key, double Owner::*field, double byDefault,
                                const char* meaning) {
  return {key, ParameterKind::kReal, field, byDefault, meaning};
}

// An integer parameter: the setting truncated toward zero, saturating.
template <typename Owner>
Declaration<Owner, std::int64_t> Integer(const char* key, std::int64_t Owner::*field,
                                         std::int64_t byDefault, const char* meaning) {
  return {key, ParameterKind::kInteger, field, byDefault, meaning};
}

// A flag: true when the truncated setting is not 0. Printed as 0 or 1.
template <typename Owner>
Declaration<Owner, bool> Flag(const char* key, bool Owner::*field, bool byDefault,
                              const char* meaning) {
  return {key, ParameterKind::kFlag, field, std::int64_t{byDefault}, meaning};
}

// An enumeration with the printed names of its values 0, 1, ...: the setting truncated and
// saturated to 32 bits; printed by its name.
template <typename Owner, typename Enum, std::size_t N>
Declaration<Owner, Enum> Enumeration(const char* key, Enum Owner::*field, Enum byDefault,
                                     const char* const (&names)[N], const char* meaning) {
  static_assert(std::is_enum_v<Enum> && sizeof(Enum) == sizeof(std::int32_t),
                "enumeration fields are 32-bit");
  return {key,     ParameterKind::kEnumeration,
          field,   static_cast<std::int64_t>(byDefault),
          meaning, std::vector<const char*>(names, names + N)};
}

// Another default for a key a base class declares.
Parameter Default(const char* key, Parameter::Value value);
template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
Parameter Default(const char* key, Enum value) {
  return Default(key, Parameter::Value(static_cast<std::int64_t>(value)));
}

// The parameters one class declares.
class ParameterTable {
 public:
  // The table of a class whose base class declares `parent` (null for Solvers itself). heading is
  // the line CheckParams prints before the class's entries (null: none). Every override must name
  // a key of parent or of its parents, with a default of that key's kind.
  ParameterTable(const ParameterTable* parent, const char* heading, std::vector<Parameter> entries);

  const ParameterTable* Parent() const { return parent_; }
  const char* Heading() const { return heading_; }
  const std::vector<Parameter>& Entries() const { return entries_; }
  // The declaration of key here or in a parent (overrides are not declarations); null if none.
  const Parameter* Find(std::string_view key) const;

  // The three walks, each over this table's own entries only (the base walks its own):
  // every field to its default (overrides included);
  void SetDefaults(Solvers& solver) const;
  // every key present in params to its setting;
  void SetParams(Solvers& solver, const ParameterMap& params) const;
  // the heading, then every printed entry the solver shows now, on the standard output stream.
  void CheckParams(const Solvers& solver) const;

 private:
  const ParameterTable* parent_;
  const char* heading_;
  std::vector<Parameter> entries_;
};

// The entries of the lists in order, for a table that takes some of its entries from a
// declaration shared with other classes.
std::vector<Parameter> Join(std::vector<Parameter> first, std::vector<Parameter> second,
                            std::vector<Parameter> third = {});

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_PARAMETERS_H
