// Files the shell opens from folders other programs can write: a pipe, a device, a socket or a
// folder in a file's place is an error at once, never a wait.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/bundle_install.h"
#include "platform/files.h"
#include "../common/scratch_dir.h"

namespace platform {
namespace {

using korvane_test::ScratchDir;

// A listening Unix socket at `path`; the descriptor is the caller's.
int bind_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

struct NotAFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> arrange;
  int flags;
  const char* cause;
};

const NotAFile kNotFiles[] = {
    {"a pipe opened for writing", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, O_WRONLY | O_APPEND,
     "No such device or address"},
    {"a pipe opened for reading", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, O_RDONLY,
     "not a regular file"},
    {"a pipe opened to be created", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     O_WRONLY | O_CREAT | O_APPEND, "No such device or address"},
    {"a link to a device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, O_RDONLY,
     "not a regular file"},
    {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, O_RDONLY, "Is a directory"},
    {"a folder opened for writing", [](const auto& p) { std::filesystem::create_directory(p); }, O_WRONLY,
     "Is a directory"},
    {"nothing", [](const auto&) {}, O_RDONLY, "No such file or directory"},
};

TEST(OpenRegularFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  for (const NotAFile& c : kNotFiles) {
    ScratchDir dir;
    const auto path = dir.path() / "f";
    c.arrange(path);
    Result<UniqueFd> opened = open_regular_file(path, c.flags, 0600);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().text, c.cause) << c.name;
  }
}

TEST(OpenRegularFile, RefusesASocket) {
  ScratchDir dir;
  const auto path = dir.path() / "s";
  const int socket = bind_socket(path);
  ASSERT_GE(socket, 0);
  Result<UniqueFd> opened = open_regular_file(path, O_RDONLY);
  ::close(socket);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "No such device or address");
}

TEST(OpenRegularFile, OpensAndCreatesRegularFilesAsBlockingDescriptors) {
  ScratchDir dir;
  const auto made = dir.path() / "made";
  Result<UniqueFd> created = open_regular_file(made, O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_EQ(::fcntl(created.value().get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(created.value().get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(created.value().get(), "x", 1), 1);
  // Through a link, as the log has always been opened.
  std::filesystem::create_symlink(made, dir.path() / "link");
  Result<UniqueFd> linked = open_regular_file(dir.path() / "link", O_RDONLY);
  ASSERT_TRUE(linked.ok()) << linked.error().text;
  char byte = 0;
  EXPECT_EQ(::read(linked.value().get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

// A download saved across file systems is copied: a pipe, a device or a folder where it is saved
// is an error, never a wait for a reader.
TEST(CopyFile, RefusesADestinationThatIsNoRegularFile) {
  for (const NotAFile& c : kNotFiles) {
    if (std::string(c.cause) == "No such file or directory") continue;  // nothing there: copied
    ScratchDir dir;
    const auto from = dir.path() / "from";
    korvane_test::write_file(from, "data");
    const auto to = dir.path() / "to";
    c.arrange(to);
    Result<void> copied = platform::copy_file(from, to);
    ASSERT_FALSE(copied.ok()) << c.name;
    EXPECT_EQ(copied.error().text, std::string(c.cause) == "Is a directory" ? "Is a directory" : "not a regular file")
        << c.name;
  }
  ScratchDir dir;
  korvane_test::write_file(dir.path() / "from", "data");
  korvane_test::write_file(dir.path() / "to", "old");
  ASSERT_TRUE(platform::copy_file(dir.path() / "from", dir.path() / "to").ok());
  EXPECT_EQ(korvane_test::read_text(dir.path() / "to"), "data");
}

// The downloaded release is read twice (its signature, then its entries): a pipe put in its place
// fails the install instead of hanging the update.
TEST(ExtractBundleArchive, APipeInTheArchivesPlaceIsAnError) {
  ScratchDir dir;
  const auto archive = dir.path() / "release.tar.gz";
  ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "out");
  Result<void> extracted = extract_bundle_archive(archive, dir.path() / "out", "Korvane.app", "Contents/MacOS/korvane");
  ASSERT_FALSE(extracted.ok());
  EXPECT_EQ(extracted.error().text, "open the update archive: " + archive.string() + ": not a regular file");
}

// A writer that keeps a file open asks whether its name still leads to it: only the very file
// (a link to it included) counts, not another one put in its place under the same name.
TEST(ExamineOpenFile, TellsWhetherThePathStillNamesTheOpenFile) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& path)> arrange;
    bool named;
  } kCases[] = {
      {"the file itself", [](const auto& file, const auto& path) { std::filesystem::rename(file, path); }, true},
      {"a link to the file", [](const auto& file, const auto& path) { std::filesystem::create_symlink(file, path); },
       true},
      {"nothing", [](const auto&, const auto&) {}, false},
      {"another file of the same content",
       [](const auto& file, const auto& path) { std::filesystem::copy_file(file, path); }, false},
      {"the file renamed away from the name and a new one made under it",
       [](const auto& file, const auto& path) {
         std::filesystem::rename(file, path);
         std::filesystem::rename(path, file.parent_path() / "moved");
         korvane_test::write_file(path, "12345");
       },
       false},
  };
  for (const auto& c : kCases) {
    ScratchDir dir;
    const auto file = dir.path() / "open", path = dir.path() / "name";
    korvane_test::write_file(file, "12345");
    Result<UniqueFd> opened = open_regular_file(file, O_WRONLY | O_APPEND);
    ASSERT_TRUE(opened.ok()) << c.name;
    ASSERT_EQ(::write(opened.value().get(), "678", 3), 3);
    c.arrange(file, path);
    Result<OpenFileState> state = examine_open_file(opened.value().get(), path);
    ASSERT_TRUE(state.ok()) << c.name;
    EXPECT_EQ(state.value().size, 8u) << c.name;
    EXPECT_EQ(state.value().named_by_path, c.named) << c.name;
  }
}

}  // namespace
}  // namespace platform
