// JSON lines, as block lists of one JSON object per line come: checks a line against
// the JSON grammar and keeps the one member a list entry is read from. Nothing here
// exits or writes a message.
#ifndef KELVARN_JSONLINE_H
#define KELVARN_JSONLINE_H

#include <string>

// Reads the line from p (its opening brace) to end as one JSON object (RFC 8259),
// JSON white space after it allowed. *cidr gets the decoded text of its top-level
// "cidr" member, a string, and *hasCidr says whether it has one. Answers 1, or 0 with
// *why set to a short static text saying why.
int readJsonCidrLine(const char *p, const char *end, std::string *cidr, int *hasCidr,
                     const char **why);

#endif
