#pragma once
// The server certificate check of the SChannel build. SChannel is asked not to validate by
// itself (under Wine its own validation checks nothing), so this is the whole check: the chain
// up to a root that Windows trusts, and the certificate's validity for the server name.

#include <string>

#include "link/tls/server_name.hpp"

// wincrypt.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace tovarek::tls {

// Empty when the certificate is good for `name`; otherwise why not, in the words OpenSSL uses
// for the same findings ("unable to get local issuer certificate", "hostname mismatch", ...), so
// logs read the same on every platform. May block: building the chain can fetch missing
// intermediates and roots over the network, so call it away from the event loop.
std::string checkServerCertificate(PCCERT_CONTEXT certificate, const ServerName& name);

}  // namespace tovarek::tls
