// Links planted by someone else, for the tests of programs that write files where others may reach.
//
//   plant::Folders where(test_dir);            // where.shared: mode 1777, like /tmp; where.own: the test's own
//   for (const plant::Folder &f : where.all()) {
//     plant::Link(f, victim, f.path + "/out.txt.part");   // a link by another user where the folder is shared
//     ... run the program on f.path + "/out.txt" ...
//     EXPECT_EQ(Slurp(victim), "victim");
//   }
//
// A folder shared with another user exists only where the tests run as root: the link is then made by a
// child process under the id of "nobody" (65534), as another local user would. The kernel may refuse to
// follow such a link anyway (fs.protected_symlinks), so every test also plants in a folder of its own,
// where only the program's own care keeps the link from being followed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace plant {

struct Folder {
  std::string path;
  bool other_user = false;  // links in it belong to another user, who may leave them in place
};

class Folders {
 public:
  // Makes "<parent>/shared" (when the tests run as root) and "<parent>/own". The parent is made reachable
  // for the other user.
  explicit Folders(const std::string &parent) {
    own_.path = parent + "/own";
    mkdir(own_.path.c_str(), 0700);
    if (geteuid() != 0) return;
    chmod(parent.c_str(), 0711);
    shared_.path = parent + "/shared";
    shared_.other_user = mkdir(shared_.path.c_str(), 0777) == 0 && chmod(shared_.path.c_str(), 01777) == 0;
    if (!shared_.other_user) shared_.path.clear();
  }
  std::vector<Folder> all() const {
    std::vector<Folder> out;
    if (!shared_.path.empty()) out.push_back(shared_);
    out.push_back(own_);
    return out;
  }

 private:
  Folder shared_, own_;
};

// A symbolic link at `at` to `target`: made by "nobody" in a shared folder, else by this process. False
// when it could not be made.
inline bool Link(const Folder &folder, const std::string &target, const std::string &at) {
  if (!folder.other_user) return symlink(target.c_str(), at.c_str()) == 0;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A regular file at `at` holding `text`, readable and writable by all: made by "nobody" in a shared folder
// (a log someone left waiting for a program to append to), else by this process. False when it could not be
// made.
inline bool File(const Folder &folder, const std::string &at, const std::string &text) {
  auto make = [&] {
    const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fchmod(fd, 0666) == 0 && close(fd) == 0 && whole;
  };
  if (!folder.other_user) return make();
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(make() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace plant
