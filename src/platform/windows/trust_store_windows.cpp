// Windows: the certificates of the "ROOT" system store, through CryptoAPI.
#include <windows.h>
#include <wincrypt.h>

#include "platform/trust_store.h"

namespace skelda::platform {

// Returns the encoded bytes of each certificate in the current user's ROOT system store. The list
// is empty when the store cannot be opened.
std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> certificates;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certificates;
  // Passing the previous context to CertEnumCertificatesInStore releases it, so no context is
  // freed inside the loop, which ends when nullptr comes back.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    certificates.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return certificates;
}

}  // namespace skelda::platform
