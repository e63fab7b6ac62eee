// The files a run writes for the user (the archive, the intermediate report): every one is created
// exclusively, never over a file that is already there; the archive is written under a temporary
// name of its own and takes its final name only when it is complete, without replacing anything
// that holds that name. The run's unfinished files are tracked, so that an interrupted run can
// remove them (from a signal handler: RemoveTracked is async-signal-safe). The archive's final name
// is kept once it is taken, so that an interruption after that can tell the archive is complete.
#pragma once

#include <string>

namespace Vellicor::OutputFiles {

// The mode new output files are created with: they belong to the user alone.
inline constexpr unsigned k_fileMode = 0600;

// Creates the file, which must not exist yet (no symbolic link is followed), for reading and
// writing; the descriptor (close-on-exec), or -1 with errno set.
int CreateExclusive(const char* path);

// Creates a new file named `stem`, a few random characters, then `suffix` (the stem may hold a
// folder); the descriptor and the name taken, or -1 with errno set when no name could be taken.
int CreateUnique(const std::string& stem, const std::string& suffix, std::string* path);

// Gives the complete file `temporary` its final name: `name` when nothing holds it, else the first
// free of "<stem> (1)<extension>", "<stem> (2)<extension>" ... (the extension as in "a.zip"). An
// existing file is never replaced. The name taken into *taken; false with errno set when none
// could be taken (the temporary file then stays as it is).
bool Publish(const std::string& temporary, const std::string& name, std::string* taken);

// Makes a new folder named `stem` and a few random characters, which must not exist yet (a link
// there counts as existing), with mode 0700; its name into *path. False with errno set when no
// name could be taken.
bool CreateUniqueFolder(const std::string& stem, std::string* path);

// The name with " (number)" put in before its extension ("a.zip", 2: "a (2).zip").
std::string NumberedName(const std::string& name, int number);

// Notes a file of the run that is not finished yet (a relative path counts from the working
// directory of this moment); the slot to give Untrack, or -1 when every slot is taken.
int Track(const std::string& path);
// Notes a folder of the run's own that goes when the run is interrupted, once the tracked files
// in it are removed; the slot to give Untrack, or -1.
int TrackFolder(const std::string& path);
// The file is finished (or gone): an interruption no longer removes it.
void Untrack(int slot);
// Removes every tracked file, then every tracked folder. Async-signal-safe.
void RemoveTracked();

// The absolute name of the file Publish gave its final name in this process, or null while there
// is none. Called after RemoveTracked, it also tells a publication that an interruption met
// half-way: the name counts once the file is there under it. Async-signal-safe.
const char* Published();

} // namespace Vellicor::OutputFiles
