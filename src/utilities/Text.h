// Small text helpers shared by the gateway's and the command's messages.
#ifndef KESTREL_UTILITIES_TEXT_H
#define KESTREL_UTILITIES_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

namespace KESTREL {

// The edit distance (insertions, deletions, substitutions) of a and b, letters compared without
// case: how far a misspelt name is from one that exists.
std::size_t CaselessEditDistance(const std::string& a, const std::string& b);

// "165 GiB", "3.5 MiB", "648 bytes": three significant digits in the largest binary unit below
// the size (whole bytes below 1 KiB).
std::string ByteSizeText(double bytes);

// The candidate nearest to name, when it is near enough to be what was meant (a case-only
// difference, or a slip of a letter or two, more for a longer name); empty otherwise.
std::string NearestName(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_TEXT_H
