#pragma once

// A throwaway certificate authority made in memory for each test, so TLS is checked against real chains without
// any file or the system's trust store.

#include <memory>
#include <string>
#include <vector>

namespace zirk::matrix::http::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate signed by this CA, valid for the given subject alternative names ("DNS:host",
  // "IP:127.0.0.1").
  TestCertificate issue(const std::string& common_name, const std::string& subject_alt_names) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace zirk::matrix::http::testing
