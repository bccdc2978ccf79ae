#pragma once

// The one form of a link that the opener hands to the desktop: parsed strictly, the way a
// browser reads it, and written back in its normal form, so the handler sees exactly the
// address that was checked.

#include <expected>
#include <string>
#include <string_view>

namespace dossarim::services {

// Why a link is not opened.
enum class UrlRefusal {
  Malformed,       // not an absolute http, https, mailto or tel URL that parses
  ControlOrSpace,  // holds a control character or white space other than an inner blank (a
                   // line break, a tab, U+00A0, a blank at either end...)
  MailAttachment,  // a mailto link naming a file to attach ("attach", "attachment"), in its
                   // query or its fragment
};

// The normal form of `url`: scheme and host in lower case, an international host name in its
// ASCII form, no default port, dot segments removed, an empty http(s) path written "/", and
// characters outside the URL syntax (blanks, non-ASCII text, quotes, angle brackets, a "%"
// that starts no escape) percent-encoded, as a browser writes them. Refuses anything that is
// not an http, https, mailto or tel URL; a host with characters that no host name may hold,
// user information or a backslash before the query are Malformed.
std::expected<std::string, UrlRefusal> normalise_url_to_open(std::string_view url);

}  // namespace dossarim::services
