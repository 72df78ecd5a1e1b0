// Sessions: who calls. A call's session comes from a verified
// `Authorization: Bearer` JWT (libjwt checks the signature; the algorithm
// must suit the host's public key, so never "none" or an HMAC one; exp, nbf
// and iat against session_min_iat are checked here), or, for a call without
// any Authorization header, from the configuration's devel_session. Nothing
// a client sends becomes a session unverified. A SessionVerifier is built
// at start and at reload; any thread may then use it (its cache of verified
// tokens guards itself).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "common/json_writer.h"

namespace vnl::gateway {

struct Session {
  bool from_token = false;  // false: the devel session
  Json ses;                 // the token's claims, or the devel session's "ses"
};

struct SessionRefusal {
  std::string detail;  // why, for the problem body; never quotes the token
};

using SessionVerdict = std::variant<Session, SessionRefusal>;

class SessionVerifier {
 public:
  SessionVerifier() = default;

  // `public_keys` maps a host (or "*") to a PEM public key, RSA or EC;
  // `devel_session` is the configuration's whole devel_session object, or
  // nothing; `issuers` maps a host of `public_keys` to the only `iss` its
  // key's tokens may carry. Fails with "ConfigurationError" naming the host
  // of a key that is not such a PEM public key, or of an issuer without a
  // key.
  SessionVerifier(const std::map<std::string, std::string>& public_keys, double min_iat,
                  std::optional<Json> devel_session,
                  const std::map<std::string, std::string>& issuers = {});

  // The session of a call that carried `authorization` (nothing: no such
  // header) to `host` (the Host header), at `now` (seconds since the epoch).
  SessionVerdict verify(std::optional<std::string_view> authorization, std::string_view host,
                        double now) const;

 private:
  enum class Family { kRsa, kEc };
  struct Key {
    std::string host;  // lower case, or "*"
    std::string pem;
    Family family = Family::kRsa;
    std::optional<std::string> issuer;  // the iss its tokens must carry
  };

  // Tokens whose signature verified, with their claims, by key and token:
  // a client sends the same token with many calls, and a verification costs
  // milliseconds (libjwt reads the PEM key each time). Emptied when full.
  struct VerifiedTokens {
    std::mutex mutex;  // guards claims
    std::unordered_map<std::string, Json> claims;
  };
  static constexpr std::size_t kVerifiedLimit = 4096;

  const Key* key_for(std::string_view host) const;
  SessionVerdict verify_token(std::string_view token, std::string_view host, double now) const;
  // The claims of `token` when it is a JWT signed with `key`'s algorithm
  // family and its signature verifies.
  static std::variant<Json, SessionRefusal> signed_claims(std::string_view token, const Key& key);

  std::map<std::string, Key> keys_;  // by host
  double min_iat_ = 0;
  std::optional<Json> devel_ses_;
  std::shared_ptr<VerifiedTokens> verified_ = std::make_shared<VerifiedTokens>();
};

// What the session document tells a program about the HTTP request.
struct HttpFacts {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  std::string_view content_type;
  std::string_view remote;
};

// The session document of a call, compact JSON:
// {"ses": <ses>, "http": {"method", "path", "query", "content_type", "remote"}}.
std::string session_document(const Json& ses, const HttpFacts& http);

// Whether the claims' "aud" (a text or an array of texts) names one of the
// service's audiences. Claims without "aud" match none.
bool audience_accepts(const Json& claims, const std::vector<std::string>& audience);

}  // namespace vnl::gateway
