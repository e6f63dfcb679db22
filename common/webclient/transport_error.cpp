/*
 * Maps a TransportFailure, the facts gathered about a failed libcurl transfer, to one cause text
 * in a fixed phrasing. TransportCause first settles whether the failure lies on the proxy leg and
 * which address to name. It then chooses a text by CURLcode, with the OS errno, the transfer phase
 * and substrings of libcurl's error buffer picking among variants. Errno supplies the short
 * socket-error wording.
 */
#include "common/webclient/transport_error.h"

#include <cerrno>
#include <cstring>

#include "common/runtime/strfmt.h"
#include "common/webclient/http.h"

namespace fenwary::webclient::client {
namespace {

bool Has(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

// Common socket errors get fixed wording. Any other errno uses strerror with its first letter
// lowered, so a text like "Permission denied" becomes "permission denied".
std::string Errno(long e) {
  switch (e) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "connection was aborted";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ETIMEDOUT: return "i/o timeout";
    case EPIPE: return "broken pipe";
    default: {
      std::string s = std::strerror(static_cast<int>(e));
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return s;
    }
  }
}

}  // namespace

std::string TransportCause(const TransportFailure& f) {
  // Failures while reaching the proxy read "proxyconnect tcp: ...".
  const bool proxyLeg = f.viaProxy && (f.phase == TransferPhase::kConnecting ||
                                       f.code == CURLE_COULDNT_RESOLVE_PROXY || f.connectCode >= 300);
  // The proxy leg covers three cases: any failure while still connecting through a proxy, a proxy
  // that cannot be resolved, and a refused CONNECT. For example, ECONNREFUSED while connecting to
  // proxy p:3128 gives "proxyconnect tcp: dial tcp p:3128: connect: connection refused".
  const std::string prefix = proxyLeg ? "proxyconnect tcp: " : "";
  const std::string& dialHost = f.viaProxy ? f.proxy : f.target;
  // The dialled address prefers the address actually tried. Without one it is the proxy's
  // host:port through a proxy, else the server's. The peer of reads and writes falls back to the
  // server target even through a proxy.
  const std::string dialAddr = f.remote.empty() ? dialHost : f.remote;
  const std::string peer = f.remote.empty() ? f.target : f.remote;

  // A refused CONNECT wins over the CURLcode. A 407 for which StatusText gives no text reads
  // "proxyconnect tcp: CONNECT status 407".
  if (f.viaProxy && f.connectCode >= 300) {
    std::string text(StatusText(static_cast<int>(f.connectCode)));
    if (text.empty()) text = strfmt::Format("CONNECT status %d", f.connectCode);
    return prefix + text;
  }
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return strfmt::Format("dial tcp: lookup %s: no such host", f.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return strfmt::Format("%sdial tcp: lookup %s: no such host", prefix, f.proxyHost);
    case CURLE_COULDNT_CONNECT:
      if (f.osErrno == ETIMEDOUT) return strfmt::Format("%sdial tcp %s: i/o timeout", prefix, dialAddr);
      if (f.osErrno != 0) {
        return strfmt::Format("%sdial tcp %s: connect: %s", prefix, dialAddr, Errno(f.osErrno));
      }
      return strfmt::Format("%sdial tcp %s: %s", prefix, dialAddr, f.detail);
    case CURLE_OPERATION_TIMEDOUT:
      switch (f.phase) {
        case TransferPhase::kConnecting:
          return strfmt::Format("%sdial tcp %s: i/o timeout", prefix, dialAddr);
        case TransferPhase::kHandshake:
          return "TLS handshake timeout";
        case TransferPhase::kAwaitingHeaders:
          return "timeout awaiting response headers";
        case TransferPhase::kReadingBody:
          return strfmt::Format("read tcp %s: i/o timeout", peer);
      }
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      const bool reading = f.code == CURLE_RECV_ERROR;
      const char* op = reading ? "read" : "write";
      // The buffer is checked as well, so a reset is still recognised when osErrno is 0 but
      // libcurl's message mentions it.
      if (f.osErrno == ECONNRESET || Has(f.detail, "reset by peer")) {
        return strfmt::Format("%s%s tcp %s: %s: connection reset by peer", prefix, op, peer, op);
      }
      if (f.osErrno != 0) return strfmt::Format("%s%s tcp %s: %s: %s", prefix, op, peer, op, Errno(f.osErrno));
      return strfmt::Format("%s%s tcp %s: %s", prefix, op, peer, f.detail);
    }
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      // The buffer's wording picks the x509 reason: unknown authority for self-signed or
      // missing-issuer chains, a name mismatch naming f.host, and otherwise the raw buffer.
      if (Has(f.detail, "self-signed") || Has(f.detail, "self signed") || Has(f.detail, "local issuer")) {
        return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
      }
      if (Has(f.detail, "subject name") || Has(f.detail, "host name")) {
        return strfmt::Format("tls: failed to verify certificate: x509: certificate is not valid for %s", f.host);
      }
      return "tls: failed to verify certificate: " + f.detail;
    case CURLE_SSL_CONNECT_ERROR:
      // A reset during the TLS handshake is reported as a read reset from the peer, not as a
      // handshake failure.
      if (f.osErrno == ECONNRESET || Has(f.detail, "reset by peer")) {
        return strfmt::Format("%sread tcp %s: read: connection reset by peer", prefix, peer);
      }
      return "tls: handshake failure: " + f.detail;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return strfmt::Format("unsupported protocol scheme %q", f.scheme);
    case CURLE_URL_MALFORMAT:
      return "invalid URL: " + f.detail;
    case CURLE_BAD_CONTENT_ENCODING:
      return "gzip: invalid header: " + f.detail;
    case CURLE_WEIRD_SERVER_REPLY:
      return "HTTP/1.x transport connection broken: malformed HTTP response: " + f.detail;
    case CURLE_ABORTED_BY_CALLBACK:
      return "context canceled";
    default:
      break;
  }
  // Every code without a case ends here: libcurl's description, then ": " and the buffer when it
  // is not empty, behind the proxy prefix on the proxy leg.
  std::string text = curl_easy_strerror(f.code);
  if (!f.detail.empty()) text += ": " + f.detail;
  return prefix + text;
}

}  // namespace fenwary::webclient::client
