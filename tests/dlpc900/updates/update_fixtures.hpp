#pragma once
// Helpers of the update tests: an Ed25519 signing key made for the test, signature files in the
// update service's format, and manifests served by the HTTP test server.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "dlpc900/support/base64.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/update_security.hpp"
#include "http_test_server.hpp"

namespace dlpc900::testing {

class TestSigner {
 public:
  explicit TestSigner(std::string key_id = "k1") : key_id_(std::move(key_id)) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key, EVP_PKEY_free);
  }

  const std::string& key_id() const { return key_id_; }

  std::string public_key_base64() const {
    std::vector<std::uint8_t> raw(32);
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &n);
    return support::base64_encode(raw);
  }

  ManifestKeyTexts key_set() const { return {{key_id_, public_key_base64()}}; }

  // The raw signature over the domain tag and the bytes.
  std::vector<std::uint8_t> raw_signature(const std::string& bytes) const {
    const std::string message = std::string(MANIFEST_SIGNATURE_DOMAIN) + bytes;
    std::vector<std::uint8_t> sig(64);
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // A signature file for `bytes`.
  std::string signature_file(const std::string& bytes) const {
    return R"({"schema": 1, "algorithm": "ed25519", "key_id": ")" + key_id_ +
           R"(", "signature": ")" + support::base64_encode(raw_signature(bytes)) + "\"}";
  }

 private:
  std::string key_id_;
  std::shared_ptr<EVP_PKEY> key_;
};

// A formal manifest for an installer with these bytes at `url`.
inline std::string manifest_json(const std::string& version, const std::string& url,
                                 const std::string& installer, const std::string& extra = "") {
  return R"({"schema": 1, "product": "Quorvel", "version": ")" + version +
         R"(", "installer": {"url": ")" + url + R"(", "sha256": ")" +
         support::sha256_hex(std::string_view(installer)) + R"(", "size": )" +
         std::to_string(installer.size()) + "}" + extra + "}";
}

// Serves a signed manifest at `path` and its signature at `path` + ".sig".
inline void serve_signed(HttpTestServer& server, const TestSigner& signer, const std::string& path,
                         const std::string& manifest) {
  server.route(path, ScriptedResponse{.body = manifest});
  server.route(path + ".sig", ScriptedResponse{.body = signer.signature_file(manifest)});
}

}  // namespace dlpc900::testing
