// The system and processor this build runs on, read from the compiler's own definitions: the
// log's start line names them, and the updater asks the release manifest for the archive of
// exactly this pair. Header only, no dependency, so that the tests read the same names.
#pragma once

namespace platform {

#if defined(__APPLE__)
#define KORVANE_BUILD_SYSTEM "macos"
#define KORVANE_UPDATE_SYSTEM "darwin"
#elif defined(__linux__)
#define KORVANE_BUILD_SYSTEM "linux"
#define KORVANE_UPDATE_SYSTEM "linux"
#elif defined(_WIN32)
#define KORVANE_BUILD_SYSTEM "windows"
#define KORVANE_UPDATE_SYSTEM "windows"
#else
#error "no system name for this build"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define KORVANE_BUILD_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define KORVANE_BUILD_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define KORVANE_BUILD_ARCH "i686"
#elif defined(__arm__)
#define KORVANE_BUILD_ARCH "armv7"
#else
#error "no processor name for this build"
#endif

// "<system> <processor>", as the log's start line shows it: "linux x86_64".
inline constexpr const char* BUILD_PLATFORM = KORVANE_BUILD_SYSTEM " " KORVANE_BUILD_ARCH;
// The release manifest's key for this build's archive: "linux-x86_64", "darwin-aarch64".
inline constexpr const char* UPDATE_PLATFORM_KEY = KORVANE_UPDATE_SYSTEM "-" KORVANE_BUILD_ARCH;

}  // namespace platform
