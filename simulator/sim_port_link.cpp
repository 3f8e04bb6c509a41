/*
 * Publishes a terminal under a fixed name in the file system and takes that name away again.
 * PlaceLink settles the directory, then puts the symbolic link in it; the TPortLink it returns
 * must be kept for RemoveLinkIfOurs, which relies on the stored target and on madeDir to undo no
 * more than was done.
 */
#include "sim_port_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim_log.h"

namespace pjsim {

namespace {

std::string PortDirTemplate() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return base + "/pjsim.XXXXXX";
}

void RemoveDirIfMade(const TPortLink& link) {
  // rmdir takes only an empty directory, so one that still holds a file stays.
  if (link.madeDir) rmdir(link.dir.c_str());
}

}  // namespace

TPortLink PlaceLink(const std::string& portDir, const std::string& name,
                    const std::string& target) {
  TPortLink link{portDir, false, "", target};
  if (link.dir.empty()) {
    std::string tmpl = PortDirTemplate();
    if (!mkdtemp(tmpl.data())) Die("cannot create a port directory: " + ErrnoText());
    link.dir = tmpl;
    link.madeDir = true;
  }
  link.path = link.dir + "/" + name;

  struct stat st {};
  if (lstat(link.path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      RemoveDirIfMade(link);
      Die("refusing to replace " + link.path + ": it is not a symbolic link");
    }
    // A stale link from an earlier run: replace it in one step.
    const std::string tmp = link.dir + "/." + name + ".pjsim-" + std::to_string(getpid());
    // symlink fails on an existing name, so a leftover of this pid has to go first.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.path.c_str()) != 0) {
      const std::string e = ErrnoText();
      unlink(tmp.c_str());
      Die("cannot link " + link.path + ": " + e);
    }
  } else if (symlink(target.c_str(), link.path.c_str()) != 0) {
    const std::string e = ErrnoText();
    RemoveDirIfMade(link);
    Die("cannot link " + link.path + ": " + e);
  }
  return link;
}

void RemoveLinkIfOurs(const TPortLink& link) {
  char target[256];
  // readlink writes no NUL, hence the spare byte; a missing path or a plain file gives -1.
  const ssize_t n = readlink(link.path.c_str(), target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    if (link.target == target) unlink(link.path.c_str());
  }
  RemoveDirIfMade(link);
}

}  // namespace pjsim
