/*
 * Creates a throwaway certificate authority and a server certificate signed by it, and keeps them
 * as PEM files in a fresh temporary directory for the object's lifetime. The constructor does all
 * the work and throws when a checked step fails; the destructor deletes the directory. The CA's
 * key stays in memory and is gone when the constructor returns, so the files cannot be used to
 * issue more certificates.
 */
#include "http/testing/test_pki.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tollwick::http::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are worked out from these two certificates, so the
  // subject's public key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  // Position -1 appends. The certificate stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions count from 0: 2 means version 3, which is the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until seven days from now, so a clock up to an hour behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so the subject must be filled in before
  // this.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void write_cert(const std::string& path, X509* cert, X509* chain = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a PEM file");
  bool ok = PEM_write_X509(f, cert) == 1 && (chain == nullptr || PEM_write_X509(f, chain) == 1);
  std::fclose(f);
  check(ok, "writing a certificate");
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a PEM file");
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "writing a key");
}

bool is_ip(const std::string& name) {
  unsigned char buf[16];
  // 16 bytes hold an IPv6 address, the longer of the two kinds.
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& names) {
  std::string templ = (std::filesystem::temp_directory_path() / "tollwick-pki-XXXXXX").string();
  // mkdtemp replaces the X's inside templ, so the real path is known only after this call.
  check(mkdtemp(templ.data()) != nullptr, "mkdtemp");
  dir_ = templ;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server-key.pem";

  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "tollwick test CA", nullptr, nullptr, 1);
  // Verifiers accept a certificate as an issuer only if it is marked as a CA and, where key usage
  // is given, may sign certificates.
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's authority key identifier is taken from this one, so it must be added
  // first.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing comes after the last of them.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

  Key key = make_key();
  Cert cert =
      make_cert(key.get(), names.empty() ? "server" : names.front(), ca.get(), ca_key.get(), 2);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  std::string alt;
  for (const auto& n : names) {
    if (!alt.empty()) alt += ',';
    alt += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  // With no names the extension is left out and only the common name "server" remains.
  if (!alt.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt.c_str());
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  write_cert(ca_file_, ca.get());
  write_cert(cert_file_, cert.get());
  write_key(key_file_, key.get());
}

TestPki::~TestPki() {
  // Taking an error code keeps remove_all from throwing a filesystem error out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace tollwick::http::testing
