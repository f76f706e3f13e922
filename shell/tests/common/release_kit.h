// Releases made at test time: minisign key pairs and signatures from Debian's `minisign`
// (no private key is ever committed), and gzip'd tar archives written with libarchive, so that
// a test can also build the malformed archives a hostile server would send.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_harness.h"

extern char** environ;

namespace korvane_test {

// Runs `argv` (looked up on PATH), its standard output discarded; returns its
// exit status, or -1 when it could not be started or did not exit normally.
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);  // minisign's chatter
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minisign key pair in `dir` (minisign.pub, minisign.key), without a password.
struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text() const { return read_text(public_file); }
};

inline SigningKey make_signing_key(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  SigningKey key{dir / "minisign.pub", dir / "minisign.key"};
  if (run_program({"minisign", "-G", "-f", "-W", "-q", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

// Signs `file` with `trusted_comment`; `legacy` writes the "Ed" algorithm instead of the
// prehashed "ED". Returns the text of the .minisig file.
inline std::string sign_file(const SigningKey& key, const std::filesystem::path& file, const std::string& trusted_comment,
                             bool legacy = false) {
  const std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-q", "-s", key.secret_file.string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_text(sig);
}

// One entry of a test archive.
struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string name;
  Type type = Type::File;
  std::string content;  // File
  std::string target;   // Symlink, Hardlink
  int mode = 0644;
};

// Writes `entries` as a tar archive, gzip'd unless `gzip` is false.
inline void write_archive(const std::filesystem::path& out, const std::vector<TarEntry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("open archive");
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case TarEntry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case TarEntry::Type::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::Type::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The entries of a well-formed bundle whose executable is a shell script printing `marker`.
inline std::vector<TarEntry> bundle_entries(const std::string& marker) {
  return {
      {"Korvane.app/", TarEntry::Type::Dir, "", "", 0755},
      {"Korvane.app/Contents/", TarEntry::Type::Dir, "", "", 0755},
      {"Korvane.app/Contents/MacOS/", TarEntry::Type::Dir, "", "", 0755},
      {"Korvane.app/Contents/MacOS/korvane", TarEntry::Type::File, "#!/bin/sh\necho " + marker + "\n", "", 0755},
      {"Korvane.app/Contents/Resources/", TarEntry::Type::Dir, "", "", 0755},
      {"Korvane.app/Contents/Resources/version.txt", TarEntry::Type::File, marker, "", 0644},
  };
}

}  // namespace korvane_test
