// Per-user folders and the fixed system paths of the program, on the XDG base-directory rules.
//
// Every function writes a path without a trailing '/' into the caller's buffer and answers false,
// leaving "" in it, when there is no answer or the path does not fit. Fixed macOS-style paths
// ("/Users/Shared", "/Applications", ...) are kept as written and resolved under
// $VELLICOR_SYSTEM_ROOT, so that a test can stand up a system tree of its own.
#pragma once

#include <cstddef>
#include <string>

namespace Platform::Folders {

// $HOME when it is absolute, else the home folder of the user's password entry.
bool GetHomeFolder(char* out, size_t size);

// Temporary items: $TMPDIR, else the system temporary folder (/tmp).
bool GetTemporaryFolder(char* out, size_t size);

// The user's data folder ("application support", also the user library): $XDG_DATA_HOME when it
// is absolute, else ~/.local/share; made (mode 0700) when missing.
bool GetApplicationSupportFolder(char* out, size_t size);

// A fixed path resolved under $VELLICOR_SYSTEM_ROOT (empty: the machine's root). The path must be
// absolute.
bool ResolveSystemPath(const char* fixedPath, char* out, size_t size);

// The shared data folder "/Users/Shared", resolved as above; nothing is made.
bool GetSharedDataFolder(char* out, size_t size);

// A per-user private folder inside the temporary folder: "<temporary>/Kestrave-<uid>", made as for
// MakePrivateFolder.
bool GetUserTemporaryFolder(char* out, size_t size);

// Makes the folder with mode 0700, or accepts an existing one only when it is a real folder (not a
// link) owned by the effective user. The parent must exist.
bool MakePrivateFolder(const char* path);

// Makes a folder the program writes its files into (the Desktop, the work folder) when it is
// missing, with mode 0700, and missing folders above it the same way, but never a missing home.
// An existing one is used only when it is a folder of the user's, or the user's own link to one:
// the effective user's, or, when root runs with the home of another user (as sudo keeping the
// environment does), that user's, who is also given a folder made then. False with the reason
// otherwise.
bool MakeUserFolder(const char* path);

// Makes such a folder the working directory: it is opened without following a link at its name
// (but the user's own link), checked to be a folder of the user's as MakeUserFolder judges it,
// and entered through that descriptor, so that a folder swapped for another user's link after it
// was made is never entered. False with the reason otherwise.
bool EnterUserFolder(const char* path);

// Makes the folder and its missing parents with the given mode; true when it exists as a folder.
bool MakeFolders(const char* path, unsigned mode);

// ---- The collector's folders (UserFolders.cpp)

// The user's Desktop: XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when the
// variable is unset or not absolute), else ~/Desktop. Nothing is made; see MakeFolders. A
// user-dirs file that is refused (not a regular file, larger than k_largestUserDirsFile,
// unreadable) counts as missing; the second form then says which file and why in *warning
// (emptied otherwise).
bool GetDesktopFolder(char* out, size_t size);
bool GetDesktopFolder(char* out, size_t size, std::string* warning);

// The largest user-dirs file read: it holds a few lines.
constexpr size_t k_largestUserDirsFile = 1024 * 1024;

// The user's log folder: $XDG_STATE_HOME when it is absolute, else ~/.local/state; nothing is made.
bool GetLogFolder(char* out, size_t size);

// The collector's work folder: the application-support folder (made as above) plus "/Vellicor".
// Only the path: the caller makes the folder.
bool GetWorkFolder(char* out, size_t size);
// The work folder inside an application-support folder a caller already has (GetWorkFolder without
// asking for that folder again).
bool GetWorkFolderIn(const char* support, char* out, size_t size);

// The applications folder "/Applications", resolved under $VELLICOR_SYSTEM_ROOT; nothing is made.
bool GetApplicationsFolder(char* out, size_t size);

// The Desktop entry of the text of a user-dirs.dirs file: the last valid XDG_DESKTOP_DIR line,
// "$HOME" standing for the given home. False when the text has none.
bool DesktopFromUserDirs(const char* text, const char* home, char* out, size_t size);

} // namespace Platform::Folders
