#pragma once
// For tests: TLS material made when the test runs (never committed, so it never expires): a
// certificate authority and a server certificate signed by it, as PEM files in a temporary
// directory that is removed with the object.
#include <string>
#include <vector>

namespace tollwick::http::testing {

class TestPki {
 public:
  // A new authority and a server certificate for `names`: host names (DNS entries) and
  // IPv4/IPv6 addresses (IP entries) of its subject alternative names. Throws
  // std::runtime_error when OpenSSL fails.
  explicit TestPki(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_file() const { return ca_file_; }      // the authority's certificate
  const std::string& cert_file() const { return cert_file_; }  // the server's certificate chain
  const std::string& key_file() const { return key_file_; }    // the server's private key

 private:
  std::string dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace tollwick::http::testing
