/*
 * Turns table entries into reads, writes and printed lines on a solver's fields. The table's
 * constructor first completes each override from the declaration found in a parent table, so later
 * walks can use its accessors like any other entry's. Defaults are then stored for overrides too,
 * while settings and printing skip them and leave those keys to the table that declares them.
 * SetDefaults has to run before SetParams, or it would overwrite the settings.
 */
#include "solvers/Parameters.h"

#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "solvers/Solvers.h"
#include "utilities/Console.h"

namespace KESTREL {
namespace {

// The width every printed value is right-aligned in.
constexpr int kValueWidth = 15;

// One entry of a CheckParams block: the label as is, the value right-aligned, then "[YES]" or
// "[NO]", then ",\t" or, for the last entry of a line, a line end.
template <typename T>
void PrintEntry(const char* label, const T& value, bool valid, bool endsLine) {
  // The width applies to the next output only, so it pads the value and not the bracket; a value
  // longer than 15 characters is printed whole.
  StandardOutput() << label << std::setw(kValueWidth) << value << "[" << (valid ? "YES" : "NO")
                   << "]";
  if (endsLine) {
    StandardOutput() << std::endl;
  } else {
    StandardOutput() << ",\t";
  }
}

}  // namespace

Parameter::Value Parameter::FromSetting(double setting) const {
  switch (kind_) {
    case ParameterKind::kReal:
      return setting;
    case ParameterKind::kInteger:
    case ParameterKind::kFlag:
      return TruncateToInteger(setting);
    case ParameterKind::kEnumeration:
      return std::int64_t{TruncateToInt32(setting)};
  }
  return setting;
}

// A rule given in the declaration replaces the range test on names. Without one, an enumeration
// with three names accepts 0 to 2 and rejects -1 and 3.
bool Parameter::IsValid(const Solvers& solver) const {
  if (valid_) return valid_(solver);
  if (kind_ != ParameterKind::kEnumeration) return true;
  const std::int64_t value = std::get<std::int64_t>(Load(solver));
  return value >= 0 && static_cast<std::size_t>(value) < names_.size();
}

bool Parameter::IsShown(const Solvers& solver) const { return !shown_ || shown_(solver); }

const char* Parameter::NameOf(std::int64_t value) const {
  return value >= 0 && static_cast<std::size_t>(value) < names_.size()
             ? names_[static_cast<std::size_t>(value)]
             : "UNKNOWN";
}

// The result has no store or load function yet, so it is usable only after a ParameterTable
// constructor has resolved it.
Parameter Default(const char* key, Parameter::Value value) {
  Parameter parameter;
  parameter.key_ = key;
  parameter.default_ = value;
  parameter.isOverride_ = true;
  return parameter;
}

ParameterTable::ParameterTable(const ParameterTable* parent, const char* heading,
                               std::vector<Parameter> entries)
    : parent_(parent), heading_(heading), entries_(std::move(entries)) {
  // An override takes the field, kind and names of the declaration it overrides, so that the
  // walks treat it like that declaration. A key without one is a mistake in a table, which every
  // solver's construction would reveal at once.
  for (Parameter& entry : entries_) {
    if (!entry.isOverride_) continue;
    // The search starts at the parent, so an override cannot refer to a declaration in its own
    // table.
    const Parameter* declared = parent_ != nullptr ? parent_->Find(entry.key_) : nullptr;
    if (declared == nullptr) {
      throw std::logic_error(std::string("no base class declares the parameter ") + entry.key_);
    }
    Parameter::Value value = entry.default_;
    // An integer default for a real key is widened, 2 becoming 2.0; a real default for an integer
    // key is not converted and throws below.
    if (declared->kind_ == ParameterKind::kReal && std::holds_alternative<std::int64_t>(value)) {
      value = static_cast<double>(std::get<std::int64_t>(value));
    }
    if ((declared->kind_ == ParameterKind::kReal) != std::holds_alternative<double>(value)) {
      throw std::logic_error(std::string("the default of ") + entry.key_ + " is of another kind");
    }
    // A copy, so the parent's entry keeps its own default for the other classes that use it.
    Parameter resolved = *declared;
    resolved.default_ = value;
    resolved.isOverride_ = true;
    entry = std::move(resolved);
  }
}

// Skipping overrides lets a search pass through intermediate classes to the entry that really
// declares the key.
const Parameter* ParameterTable::Find(std::string_view key) const {
  for (const Parameter& entry : entries_) {
    if (!entry.IsOverride() && key == entry.Key()) return &entry;
  }
  return parent_ != nullptr ? parent_->Find(key) : nullptr;
}

void ParameterTable::SetDefaults(Solvers& solver) const {
  for (const Parameter& entry : entries_) entry.Store(solver, entry.Default());
}

// A key absent from params leaves its field as it was, and a setting that matches no entry here is
// ignored.
void ParameterTable::SetParams(Solvers& solver, const ParameterMap& params) const {
  for (const Parameter& entry : entries_) {
    if (entry.IsOverride()) continue;
    const auto setting = params.find(entry.Key());
    if (setting != params.end()) entry.Store(solver, entry.FromSetting(setting->second));
  }
}

void ParameterTable::CheckParams(const Solvers& solver) const {
  if (heading_ != nullptr) StandardOutput() << heading_ << std::endl;
  for (const Parameter& entry : entries_) {
    if (entry.IsOverride() || entry.Label() == nullptr || !entry.IsShown(solver)) continue;
    const Parameter::Value value = entry.Load(solver);
    const bool valid = entry.IsValid(solver);
    if (entry.Kind() == ParameterKind::kReal) {
      PrintEntry(entry.Label(), std::get<double>(value), valid, entry.EndsLine());
    } else if (entry.Kind() == ParameterKind::kEnumeration) {
      PrintEntry(entry.Label(), entry.NameOf(std::get<std::int64_t>(value)), valid,
                 entry.EndsLine());
    } else {
      PrintEntry(entry.Label(), std::get<std::int64_t>(value), valid, entry.EndsLine());
    }
  }
}

std::vector<Parameter> Join(std::vector<Parameter> first, std::vector<Parameter> second,
                            std::vector<Parameter> third) {
  // Pointers keep the braced list from copying the vectors, so the entries can be moved out.
  for (std::vector<Parameter>* rest : {&second, &third}) {
    for (Parameter& entry : *rest) first.push_back(std::move(entry));
  }
  return first;
}

}  // namespace KESTREL
