// Decodes the body of a configuration save: one JSON value that is an object
// with a text member "content" (or null) and, optionally, a text member
// "note" (why the change was made). What follows the first value is
// ignored. A refusal is a Status whose message is the decoder's description,
// one of the texts an operator or a script may match on:
//   "EOF"                        empty or white-space-only body
//   "unexpected EOF"             the body ends inside the value
//   "invalid character 'x' <context>"   a syntax error, e.g.
//                                "invalid character '}' looking for beginning of value";
//                                nesting deeper than 10000 is one too:
//                                "invalid character '[' exceeded max depth"
//   "json: cannot unmarshal <kind> into <target>"  a value of the wrong kind
//                                (<kind>: number, bool, object, array, string)
#pragma once
#include <string>
#include <string_view>

#include "platform/status.h"

namespace garrowin::api {

struct SaveBody {
  std::string content;  // UTF-8; each invalid byte in the input and each
                        // unpaired surrogate escape becomes U+FFFD
  // Some "content" member held a text (an empty one included). False for
  // null, {} and {"content":null}, which a save refuses rather than
  // emptying the file.
  bool present = false;
  // The "note" member's text, the same way ("" when absent or null).
  std::string note;
};

// "content" and "note" are each matched exactly first, then without regard
// to ASCII case;
// when several members match, the last one wins; a null member leaves what
// an earlier one set. Missing, or a body that is null, gives "". A syntax
// fault anywhere in the first value wins over a kind mismatch; of several
// mismatches the first is reported. Linear time; no recursion.
Result<SaveBody> decodeSaveBody(std::string_view body);

}  // namespace garrowin::api
