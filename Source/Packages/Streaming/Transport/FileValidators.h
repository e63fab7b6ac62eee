// The validators of the files the transport reads: the first answer for each URL gives the file's
// validator ("ETag", else "Last-Modified"), and every later answer for that URL in the run must
// give the same one. A file replaced on the server between two reads is so never returned as a
// mix of its two versions.
#pragma once

#include <string>

#include "Packages/URL/UrlCallback.h"

namespace Kestrave::Streaming::Transport {

// "" when the answer's validator is the one recorded for its URL, when the URL has none recorded
// yet (the answer's is recorded then) or when the answer carries none; else why the answer is
// not of the file read before.
std::string CheckValidators(const Kestrave::URL::AnswerValidators& answer);

} // namespace Kestrave::Streaming::Transport
