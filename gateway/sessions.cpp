/*
 * Verifies the bearer JWT of a call and builds the session document that a program receives. The
 * constructor reads each configured PEM key to learn whether it is RSA or EC, files it under its
 * lower-cased host and attaches any issuer. verify takes the token out of the Authorization
 * header, and verify_token picks the key by Host. It then looks in a cache of claims whose
 * signature already verified, shared by copies of the verifier, and calls signed_claims only on a
 * miss. The time claims and the issuer are checked on every call, cached or not. session_document
 * and audience_accepts stand apart and work on a granted session's claims.
 */
#include "sessions.h"

#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vnl::gateway {

namespace {

// Every refusal here is thrown as configuration_error, so a verifier with a bad key or issuer is
// never constructed.
[[noreturn]] void fail(const std::string& message) { throw configuration_error(message); }

std::string lower_case(std::string_view text) {
  std::string out(text);
  // Only ASCII A–Z are lowered; every other byte, UTF-8 included, is kept as it is, so host
  // matching ignores case for ASCII letters alone.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// Base64url without padding, as JWTs use it; nothing for any other byte.
std::optional<std::string> base64url_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds six bits; once eight or more are held, the top eight are emitted and
    // `bits` keeps the remainder. For "TWE": T=19, W=22 give 12 bits, which emits 77 ('M') with 4
    // left; E=4 gives 10 bits, which emits 97 ('a') with 2 left. Only the low bits are ever read,
    // so older bits may shift out of the unsigned buffer.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // Lengths of 4n, 4n+2 and 4n+3 characters leave 0, 2 or 4 bits. A length of 4n+1, for example a
  // single character, leaves 6 and is refused.
  if (bits >= 6) return std::nullopt;  // a length no encoding produces
  return out;
}

// The JSON object of a base64url part, or nothing.
std::optional<Json> json_part(std::string_view part) {
  const std::optional<std::string> bytes = base64url_decoded(part);
  if (!bytes) return std::nullopt;
  try {
    // json_parse throws Error on bad JSON. Catching it turns a malformed part, like a valid part
    // that is not an object, into nothing.
    Json value = json_parse(*bytes);
    if (value.is_object()) return value;
  } catch (const Error&) {
  }
  return std::nullopt;
}

// Deleter for unique_ptr, so the jwt_t that jwt_decode allocated is freed on every return path of
// signed_claims.
struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};

// Why a time claim refuses the token at `now`, or nothing.
std::optional<std::string> time_fault(const Json& claims, double now, double min_iat) {
  // The kinds are checked before any comparison, so a claim written as text refuses the token
  // rather than reaching get<double>.
  for (const char* name : {"exp", "nbf", "iat"}) {
    const auto found = claims.find(name);
    if (found != claims.end() && !found->is_number()) {
      return "the token's " + std::string(name) + " claim is not a number";
    }
  }
  const auto number = [&](const char* name) -> std::optional<double> {
    const auto found = claims.find(name);
    if (found == claims.end()) return std::nullopt;
    return found->get<double>();
  };
  // The bounds differ: with exp 1000 and now 1000 the token has expired, while with nbf 1000 and
  // now 1000 it is already valid.
  if (const auto exp = number("exp"); exp && now >= *exp) return "the token has expired";
  if (const auto nbf = number("nbf"); nbf && now < *nbf) return "the token is not valid yet";
  // A min_iat of 0 or less turns the iat check off; otherwise a token without iat is refused as
  // well.
  if (min_iat > 0) {
    const auto iat = number("iat");
    if (!iat || *iat < min_iat) return "the token was issued before session_min_iat";
  }
  return std::nullopt;
}

}  // namespace

SessionVerifier::SessionVerifier(const std::map<std::string, std::string>& public_keys,
                                 double min_iat, std::optional<Json> devel_session,
                                 const std::map<std::string, std::string>& issuers)
    : min_iat_(min_iat) {
  for (const auto& [host, pem] : public_keys) {
    // A BIO or parse failure leaves key null, so id is 0 and the host is refused like a key of any
    // other type.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    const int id = key ? EVP_PKEY_base_id(key.get()) : 0;
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
      fail("Invalid value for jwt_public_key_data." + host +
           ": not a PEM public key of RSA or EC (\"-----BEGIN PUBLIC KEY-----\")");
    }
    // Hosts that differ only in case collapse into one entry; the one later in the map's order
    // replaces the earlier.
    const std::string name = lower_case(host);
    keys_[name] = Key{name, pem, id == EVP_PKEY_RSA ? Family::kRsa : Family::kEc, std::nullopt};
  }
  for (const auto& [host, issuer] : issuers) {
    // The issuer's host is lower-cased as the key's was, so "Example" in jwt_issuer finds the key
    // configured under "example".
    const auto key = keys_.find(lower_case(host));
    if (key == keys_.end()) {
      fail("Invalid value for jwt_issuer." + host + ": jwt_public_key_data has no key for '" +
           host + "'");
    }
    key->second.issuer = issuer;
  }
  // Only the devel session's "ses" member is kept, and it is what a call without any Authorization
  // header receives.
  if (devel_session) devel_ses_ = devel_session->at("ses");
}

const SessionVerifier::Key* SessionVerifier::key_for(std::string_view host) const {
  std::string name = lower_case(host);
  if (const auto found = keys_.find(name); found != keys_.end()) return &found->second;
  // Without the port: "host:8443", "[::1]:8443".
  const std::size_t colon = name.rfind(':');
  // The last colon is cut only when no ']' follows it. "host:8443" becomes "host" and "[::1]:8443"
  // becomes "[::1]", but in "[::1]" the last colon is inside the brackets and is kept.
  if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
    name.resize(colon);
    if (const auto found = keys_.find(name); found != keys_.end()) return &found->second;
  }
  // "*" is the last resort, after the exact host and the host without its port.
  if (const auto found = keys_.find("*"); found != keys_.end()) return &found->second;
  return nullptr;
}

SessionVerdict SessionVerifier::verify(std::optional<std::string_view> authorization,
                                       std::string_view host, double now) const {
  if (!authorization) {
    // The devel session applies only when the header is absent altogether; a present header that
    // does not verify is never replaced by it.
    if (devel_ses_) return Session{false, *devel_ses_};
    return SessionRefusal{"the call carries no bearer token"};
  }
  std::string_view value = *authorization;
  const std::size_t space = value.find(' ');
  // The scheme is compared without case and must be followed by a space, so "Bearer" alone or
  // "Basic x" is refused here.
  if (space == std::string_view::npos || lower_case(value.substr(0, space)) != "bearer") {
    return SessionRefusal{"the Authorization header is not a bearer token"};
  }
  // Spaces are trimmed on both ends of the token. An empty token still goes on and is refused in
  // signed_claims.
  value.remove_prefix(space);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return verify_token(value, host, now);
}

SessionVerdict SessionVerifier::verify_token(std::string_view token, std::string_view host,
                                             double now) const {
  const Key* key = key_for(host);
  if (key == nullptr) return SessionRefusal{"no public key verifies tokens for this host"};

  // The cache key joins the key's host and the token with a newline, so one token is verified
  // separately under each key. Hosts that fall back to "*" share entries.
  std::string cached = key->host + '\n' + std::string(token);
  std::optional<Json> claims;
  {
    // The lock is held only for lookup and insertion. The signature check runs unlocked, so two
    // threads may verify the same token, and emplace keeps the first result.
    const std::lock_guard lock(verified_->mutex);
    if (const auto found = verified_->claims.find(cached); found != verified_->claims.end()) {
      claims = found->second;
    }
  }
  if (!claims) {
    std::variant<Json, SessionRefusal> checked = signed_claims(token, *key);
    if (auto* refusal = std::get_if<SessionRefusal>(&checked)) return std::move(*refusal);
    claims = std::move(std::get<Json>(checked));
    const std::lock_guard lock(verified_->mutex);
    // When the limit is reached, the whole map is emptied at once rather than one entry being
    // evicted.
    if (verified_->claims.size() >= kVerifiedLimit) verified_->claims.clear();
    verified_->claims.emplace(std::move(cached), *claims);
  }
  // The times are checked on every call: a cached token expires too.
  if (auto fault = time_fault(*claims, now, min_iat_)) return SessionRefusal{std::move(*fault)};
  // The issuer must match exactly, case included. A key without an issuer accepts any iss or none.
  if (key->issuer) {
    const auto iss = claims->find("iss");
    if (iss == claims->end() || !iss->is_string() ||
        iss->get_ref<const std::string&>() != *key->issuer) {
      return SessionRefusal{"the token's issuer is not the one this host's key accepts"};
    }
  }
  return Session{true, std::move(*claims)};
}

std::variant<Json, SessionRefusal> SessionVerifier::signed_claims(std::string_view token,
                                                                  const Key& key) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return SessionRefusal{"the bearer token is not a signed JWT"};
  }
  const std::optional<Json> header = json_part(token.substr(0, first));
  if (!header) return SessionRefusal{"the bearer token's header is malformed"};

  // The algorithm is chosen by the key, never by the token: an RSA key
  // verifies RS*, an EC key ES*; "none" and the HMAC ones never pass.
  const auto alg = header->find("alg");
  // A missing or non-text alg gives an empty name, which suits no key.
  const std::string name = alg != header->end() && alg->is_string() ? alg->get<std::string>() : "";
  const std::string_view family = key.family == Family::kRsa ? "RS" : "ES";
  // The name must be the family's two letters and one of three digests, five characters in all. An
  // RSA key thus takes RS256, RS384 or RS512, and "PS256" or "HS256" never pass.
  const bool suits = name.size() == 5 && name.starts_with(family) &&
                     (name.ends_with("256") || name.ends_with("384") || name.ends_with("512"));
  if (!suits) {
    // At most 16 characters of the client's alg are echoed into the refusal.
    return SessionRefusal{"the token's algorithm '" + name.substr(0, 16) +
                          "' does not suit this host's key"};
  }

  jwt_t* decoded = nullptr;
  const std::string text(token);
  const int rc =
      jwt_decode(&decoded, text.c_str(), reinterpret_cast<const unsigned char*>(key.pem.data()),
                 static_cast<int>(key.pem.size()));
  const std::unique_ptr<jwt_t, JwtFree> owner(decoded);
  // The algorithm libjwt decoded must equal the one approved above, so libjwt cannot settle on a
  // different one.
  if (rc != 0 || decoded == nullptr || jwt_get_alg(decoded) != jwt_str_alg(name.c_str())) {
    return SessionRefusal{"the token's signature does not verify"};
  }

  // Verified: the claims as the token holds them, members in their order.
  std::optional<Json> claims = json_part(token.substr(first + 1, second - first - 1));
  if (!claims) return SessionRefusal{"the token's claims are not a JSON object"};
  return std::move(*claims);
}

std::string session_document(const Json& ses, const HttpFacts& http) {
  Json document = Json::object();
  document["ses"] = ses;
  Json& facts = document["http"];
  // Every fact is stored as text; an empty view becomes "".
  facts["method"] = std::string(http.method);
  facts["path"] = std::string(http.path);
  facts["query"] = std::string(http.query);
  facts["content_type"] = std::string(http.content_type);
  facts["remote"] = std::string(http.remote);
  return json_compact(document);
}

bool audience_accepts(const Json& claims, const std::vector<std::string>& audience) {
  const auto aud = claims.find("aud");
  if (aud == claims.end()) return false;
  const auto named = [&](const Json& value) {
    return value.is_string() && std::find(audience.begin(), audience.end(),
                                          value.get_ref<const std::string&>()) != audience.end();
  };
  // With an array, any text element that is in the audience list is enough and elements of other
  // kinds are skipped. An empty audience list accepts no claims.
  if (aud->is_array()) return std::any_of(aud->begin(), aud->end(), named);
  return named(*aud);
}

}  // namespace vnl::gateway
