/*
 * Gives OpenSSL objects unique_ptr ownership, so that each is released by its matching free
 * function on every way out of a scope, early returns and exceptions included.
 */
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

namespace halcyra {

// The free function is a template argument, so the deleter carries no state. unique_ptr does not
// call it for a null handle, so a failed OpenSSL constructor needs only a null test.
template <auto Free>
struct OpenSSLDeleter {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

using EvpPkey = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSSLDeleter<EVP_PKEY_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX_free>>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSSLDeleter<EVP_CIPHER_CTX_free>>;
using EvpMac = std::unique_ptr<EVP_MAC, OpenSSLDeleter<EVP_MAC_free>>;
using EvpMacCtx = std::unique_ptr<EVP_MAC_CTX, OpenSSLDeleter<EVP_MAC_CTX_free>>;
using EvpKdf = std::unique_ptr<EVP_KDF, OpenSSLDeleter<EVP_KDF_free>>;
using EvpKdfCtx = std::unique_ptr<EVP_KDF_CTX, OpenSSLDeleter<EVP_KDF_CTX_free>>;
using X509Handle = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using BioHandle = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free_all>>;
using X509StoreHandle = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE_free>>;

}  // namespace halcyra
