// The agent's live status (its JSON answer to "status" on the box queue) in
// words, for the technician.
#pragma once

#include <string>

namespace ctl {

// The document in words, one labelled line a fact, in the layout of the
// status report from the files. Texts from the agent (device names, the
// spooler's words) have their control characters replaced, so a device
// cannot write to the terminal. A field the document lacks or that has an
// unexpected type reads "?"; text that is no JSON object is an error line.
std::string LiveStatusReport(const std::string& document);

}  // namespace ctl
