#include "link/tls/cert_check_win.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/win_text.hpp"

namespace tovarek::tls {
namespace {

std::string hex(const char* what, DWORD code) {
  char text[64];
  std::snprintf(text, sizeof text, "%s 0x%08lX", what, static_cast<unsigned long>(code));
  return text;
}

// The first certificate in the chain carrying `flag`, for findings that depend on which one.
PCCERT_CONTEXT elementWith(PCCERT_CHAIN_CONTEXT chain, DWORD flag) {
  if (chain->cChain == 0) return nullptr;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  for (DWORD i = 0; i < simple->cElement; ++i) {
    if (simple->rgpElement[i]->TrustStatus.dwErrorStatus & flag) {
      return simple->rgpElement[i]->pCertContext;
    }
  }
  return nullptr;
}

std::string trustFailure(PCCERT_CHAIN_CONTEXT chain) {
  DWORD status = chain->TrustStatus.dwErrorStatus;
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    bool alone = chain->cChain > 0 && chain->rgpChain[0]->cElement == 1;
    return alone ? "self-signed certificate" : "self-signed certificate in certificate chain";
  }
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    PCCERT_CONTEXT cert = elementWith(chain, CERT_TRUST_IS_NOT_TIME_VALID);
    if (cert && CertVerifyTimeValidity(nullptr, cert->pCertInfo) < 0) {
      return "certificate is not yet valid";
    }
    return "certificate has expired";
  }
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST) return "certificate rejected";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
  return hex("certificate chain status", status);
}

std::string policyFailure(DWORD error) {
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_CN_NO_MATCH:
      return "hostname mismatch";
    case CERT_E_UNTRUSTEDROOT:
      return "self-signed certificate in certificate chain";
    case CERT_E_CHAINING:
      return "unable to get local issuer certificate";
    case CERT_E_EXPIRED:
      return "certificate has expired";
    case CERT_E_WRONG_USAGE:
      return "unsupported certificate purpose";
    case CERT_E_REVOKED:
      return "certificate revoked";
    case CERT_E_ROLE:
      return "invalid CA certificate";
    case TRUST_E_CERT_SIGNATURE:
      return "certificate signature failure";
    default:
      return hex("certificate policy error", error);
  }
}

// Whether the certificate lists `ip` among its subject alternative names. Addresses are
// compared as bytes, never as text, and never against the common name.
bool listsAddress(PCCERT_CONTEXT cert, const IpLiteral& ip) {
  const CERT_INFO* info = cert->pCertInfo;
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD length = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &length)) {
    return false;
  }
  std::unique_ptr<CERT_ALT_NAME_INFO, decltype(&LocalFree)> owned(names, &LocalFree);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == ip.size() &&
        std::equal(ip.bytes.begin(), ip.bytes.begin() + ip.size(), entry.IPAddress.pbData)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string checkServerCertificate(PCCERT_CONTEXT certificate, const ServerName& name) {
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;

  // The server's own intermediates come in the certificate's store. No revocation check, like
  // the OpenSSL build: it would make every connection depend on outside responders.
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &para, 0,
                               nullptr, &chain)) {
    return hex("cannot build the certificate chain: error", GetLastError());
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> owned(
      chain, &CertFreeCertificateChain);

  // Wine's policy check below passes a chain that ends short of a trusted root; Windows does
  // not. The chain's own status catches that everywhere.
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return trustFailure(chain);

  // The name check matches host names only (wildcards as Windows allows them); addresses are
  // checked below against the IP entries alone, as the OpenSSL build does.
  constexpr DWORD kIgnoreNameCheck = 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID
  std::wstring wideName = name.isIp ? std::wstring() : platform::widen(name.host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = name.isIp ? kIgnoreNameCheck : 0;
  ssl.pwszServerName = name.isIp ? nullptr : wideName.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return hex("certificate policy check failed: error", GetLastError());
  }
  if (status.dwError != 0) return policyFailure(status.dwError);
  if (name.isIp && !listsAddress(certificate, name.ip)) return "IP address mismatch";
  return {};
}

}  // namespace tovarek::tls
