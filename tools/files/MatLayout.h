// The layout of a MAT-file as the kestrel command checks it itself, because libmatio does not:
// given a file cut short, or a variable whose data is shorter than its dimensions say, libmatio
// reads what there is and hands back a buffer whose rest it never set, without a word.
//
// The scan reads tags (the type and length before each element), never the data. For each
// variable of the file it finds where the variable starts and ends and whether that lies within
// the file; for a variable stored uncompressed (every variable of a level-4 file, miMATRIX of a
// level-5 one) also whether each data element holds as many values as the dimensions say, the
// fields of structs and the cells of cell arrays included. Of a compressed variable the scan
// inflates the start (all of a small one) and checks it the same way; that its data really is as
// long as it says shows only when libmatio inflates the rest (see MatFile.cpp). Structs and cell
// arrays may not claim more members than their bytes can hold: libmatio makes a header for each
// one it is told of before it finds out. A sparse array must have one column start more than
// its columns, and as many row indices and values as its last column start says.
#ifndef KESTREL_TOOLS_FILES_MATLAYOUT_H
#define KESTREL_TOOLS_FILES_MATLAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace KESTREL::tools {

struct MatVariableLayout {
  std::string name;  // empty where the scan cannot read it (a compressed level-5 variable)
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // one past its last byte, as its header says
  bool compressed = false;
  // Of a level-5 sparse array: the entries its header makes room for (nzmax).
  std::uint64_t sparse_entries = 0;
  // Empty when the scan found nothing wrong; otherwise what is, as a phrase that follows the
  // variable's name ("is cut short: ...").
  std::string damage;
};

struct MatLayout {
  std::uint64_t file_size = 0;
  std::vector<MatVariableLayout> variables;
};

// The most a variable stored in stored_bytes of a file can genuinely hold once read: deflate
// expands by about 1032:1 at most, and the slack covers headers and empty arrays.
double MaxDeclaredBytes(std::uint64_t stored_bytes);

// Scans the file at path as a level-4 (level 4) or level-5 (any other level) MAT-file. The
// content of the file never makes it throw: what the scan cannot read is a damage.
MatLayout ScanMatFile(const std::string& path, int level);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_FILES_MATLAYOUT_H
