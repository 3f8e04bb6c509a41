#pragma once
// The symbolic link by which consoles find the terminal: NAME in a port
// directory, pointing at the slave end.

#include <string>

namespace pjsim {

struct TPortLink {
  std::string dir;       // the port directory
  bool madeDir = false;  // a temporary directory of ours, removed with the link
  std::string path;      // dir + "/" + NAME
  std::string target;    // the terminal's slave path
};

// Links `name` in `portDir` (empty: a new temporary directory) to `target`.
// A stale link from an earlier run is replaced in one step; any other file of
// that name is left alone. Dies on failure, removing a directory it made.
TPortLink PlaceLink(const std::string& portDir, const std::string& name, const std::string& target);

// Removes the link while it still points at our terminal (another pjsim may
// have taken the name since), then the directory if we made it.
void RemoveLinkIfOurs(const TPortLink& link);

}  // namespace pjsim
