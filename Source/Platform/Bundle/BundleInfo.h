// The information dictionary of a bundle or executable: the string values of its information list,
// by key.
//
// A folder's information list is Contents/Info.plist, else Info.plist (see Bundle.h); a plain
// file carries none here. Only string values count: a key whose value is a number, a date, an
// array or a dictionary is absent. A list that cannot be parsed, or whose root is not a
// dictionary, gives no dictionary at all.
//
// An information source can be put in place of the files, so that tests can give any path an
// information list.
#pragma once

#include <map>
#include <string>

namespace Platform::Bundle {

using InfoDictionary = std::map<std::string, std::string>;

// Fills out with the dictionary of the bundle or executable at the path; false (out emptied) when
// it has none.
bool CopyInfoDictionary(const char* path, InfoDictionary* out);

// Answers in place of the information lists on disk; a null source restores them. Returns the
// source that was in place.
using InfoSource = bool (*)(const char* path, InfoDictionary* out);
InfoSource SetInfoSource(InfoSource source);

} // namespace Platform::Bundle
