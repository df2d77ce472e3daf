/*
 * Checks parse_url in two ways: against fixed tables of inputs with their expected href or
 * refusal, and against the URL class of an installed Node. The fixed tables need nothing outside
 * the process. The Node comparison builds a list of inputs, passes it through JSON files in a
 * temporary folder to one Node process, and compares the answers by index. Inputs that the parser
 * refuses on purpose are left out of that comparison and covered by a fixed test instead.
 */
#include "platform/net/url.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/testing/child_process.hpp"

namespace zz::platform::net {
namespace {

using nlohmann::json;
using os::testing::run_process;

// A fresh folder under /tmp for the Node exchange, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the XXXXXX, so the template must be a writable
    // string, and path_ is taken from it only after the call succeeded.
    std::string tmpl = "/tmp/zz-net-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Two copies would both remove the same folder, the first while the other may still use it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

// A file that can't be opened reads as an empty string; the caller sees no error of its own.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Case {
  const char* input;
  const char* href;  // nullptr: refused as invalid
};

TEST(Url, NormalizesTheWayTheStandardDoes) {
  // Some rows trace number rules: "0x7f.1" is 127 in the top byte and 1 in the remaining three,
  // and 2130706433 is 0x7F000001, so both are 127.0.0.1. "09" is refused because it ends in
  // digits, which makes it an IPv4 address, while its leading zero makes it octal, where 9 is no
  // digit.
  const Case cases[] = {
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"  http://example.com/a\tb\nc  ", "http://example.com/abc"},
      {"http:example.com", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com/a/./b/../c/%2e%2E/d", "http://example.com/a/d"},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"http://example.com/?'", "http://example.com/?%27"},
      {"http://Bücher.DE/", "http://xn--bcher-kva.de/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://@h/", "http://h/"},
      {"http://", nullptr},
      {"http://u@/", nullptr},
      {"http://:80/", nullptr},
      {"http://h:65536/", nullptr},
      {"http://h:8a/", nullptr},
      {"http://a b/", nullptr},
      {"http://a%25b/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://09/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1:::2]/", nullptr},
      {"http://xn--a.com/", nullptr},
      {"example.com", nullptr},
      {"//example.com/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      // The streamed href is evaluated only when the assertion fails, which is when the result
      // holds a URL.
      ASSERT_FALSE(url.ok()) << url->href();
      EXPECT_EQ(url.error().kind, UrlError::Kind::invalid);
      EXPECT_FALSE(url.error().message.empty());
    } else {
      ASSERT_TRUE(url.ok()) << url.error().message;
      EXPECT_EQ(url->href(), c.href);
    }
  }
}

TEST(Url, OtherSchemesAreRecognisedAndRefused) {
  // These have a well-formed scheme, so the error kind must tell them apart from malformed text.
  // "HTTPS+x" shows that the whole scheme is compared and not its beginning.
  for (const char* input : {"ftp://x/", "file:///etc/passwd", "data:text/plain,hi",
                            "javascript:alert(1)", "HTTPS+x://h/", "ws://h/"}) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().kind, UrlError::Kind::unsupported_scheme);
  }
}

TEST(Url, HostnameAndPortForTheConnection) {
  auto v6 = parse_url("https://[::1]:8443/x");
  ASSERT_TRUE(v6.ok());
  // host keeps the brackets that href needs, while hostname drops them for the connection and for
  // address parsing.
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port_or_default(), 8443);
  auto plain = parse_url("https://example.com");
  ASSERT_TRUE(plain.ok());
  // The port field stays empty for a default port, so the number has to come from the scheme.
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_EQ(plain->path, "/");
}

// Names that Node accepts but IDNA2008 (libidn2) does not: symbols, hyphen rules inside a
// label that needs processing, and the bidirectional rule for a label that starts with an
// Arabic-Indic digit. Refusing them is the safe side for a
// fetch: the model gets "invalid URL" instead of a request.
TEST(Url, StricterThanTheStandardOnlyForInternationalLabels) {
  // Each of these labels is non-ASCII and so goes through libidn2, which is where the refusal
  // comes from.
  for (const char* input : {"http://☃.com/", "http://-bücher.de/", "http://\u0663.com/"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse_url(input).ok());
  }
  // Plain ASCII labels keep the standard's relaxed rules, also next to a processed one.
  auto url = parse_url("http://-x.ab--c.bücher.de/");
  // "-x" and "ab--c" would break the hyphen rules, but as ASCII labels without "xn--" they are
  // only lowered and never reach libidn2. Only "bücher" is converted.
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(url->host, "-x.ab--c.xn--bcher-kva.de");
}

// ---- Agreement with Node's URL -----------------------------------------------------------------

std::vector<std::string> generated_inputs() {
  // Hosts cover letter case, percent escapes, international labels, the IPv4 number forms with
  // their limits, and valid and broken IPv6. Pairs such as "4294967295" and "4294967296" sit on
  // both sides of a bound.
  const std::vector<std::string> hosts = {
      "example.com",
      "EXAMPLE.COM",
      "ex%41mple.com",
      "bücher.de",
      "BÜCHER.de",
      "faß.de",
      "ｅｘａｍｐｌｅ.com",
      "日本。jp",
      "xn--bcher-kva.de",
      "XN--BCHER-KVA.de",
      "xn--a.com",
      "a..b",
      "example.com.",
      "a_b.com",
      "-x.com",
      "ab--c.com",
      "e\u0301.com",
      "ＡＢＣ.com",
      "x\u00ADy.com",
      "127.0.0.1",
      "0177.0.0.1",
      "2130706433",
      "0x7f000001",
      "127.1",
      "0",
      "0x",
      "0x.0x.0",
      "1.2.3.4.",
      "1.2.3.4..",
      "256.0.0.1",
      "1.2.3.256",
      "1.2.65536",
      "1.2.65535",
      "4294967295",
      "4294967296",
      "0x100000000",
      "0xffffffff",
      "09",
      "08.1",
      "1.2.3.4.5",
      "a.1",
      "1.a",
      "foo.0x",
      "foo.09",
      "0x7F.0.0.1",
      "00000000000000000001",
      "1.0x",
      "[::1]",
      "[::]",
      "[0:0:0:0:0:0:0:1]",
      "[::ffff:127.0.0.1]",
      "[1:2:3:4:5:6:7:8]",
      "[1::]",
      "[1:0:0:2::3]",
      "[1::2:0:0:3]",
      "[::1.2.3.4]",
      "[1:2:3:4:5:6:1.2.3.4]",
      "[1:2:3:4:5:6:7:1.2.3.4]",
      "[::1",
      "[:1]",
      "[1:::2]",
      "[fe80::1%25eth0]",
      "[FFFF::ABCD]",
      "[1:2:3:4:5:6:7:8:9]",
      "[::01.2.3.4]",
      "[::1.2.3]",
      "[0::0:0]",
      "[1:0::0:1]",
      "[::1:0:0:0]",
      "[12345::]",
      "a b",
      "a<b",
      "a%b",
      "a%25b",
      "a^b",
      "a|b",
      "a%2Fb",
      "%00",
      "exa\tmple.com",
      "a%C3%BC.com",
      "%C3.com",
      "a*b.com",
      "a!b.com",
      "a$b.com",
      "a'b.com",
      "a\"b.com",
      "a{b}.com",
      "xn--.com",
      "a.xn--bcher-kva.b",
      "%7f.com",
      "\u0663.com",
      "a\u200Db.com",
      "localhost",
      "LOCALHOST.",
      "[::ffff:1.1.1.1]",
  };
  // Ports cover the defaults of both schemes, leading zeros, an empty port, the 65535 limit, and
  // digits far beyond what 32 bits hold.
  const std::vector<std::string> ports = {"",    ":",     ":80",    ":443",           ":0",
                                          ":08", ":8080", ":65535", ":65536",         ":0080",
                                          ":a",  ":-1",   ":1 ",    ":99999999999999"};
  // "a@b@" checks that the last "@" separates the host, and "a/b@" that a slash ends the authority
  // before any "@" is found.
  const std::vector<std::string> userinfo = {"",     "@",    "u@",     "u:p@", ":p@",
                                             "u:@",  "a@b@", "u:p:q@", "%zz@", "ü@",
                                             "a b@", "a/b@", "a;b=c@", "[x]@", "a^|`{}@"};
  // Dot segments appear plain and percent-encoded, in the middle and at the end, because a dot
  // segment at the end leaves a trailing slash while one in the middle does not.
  const std::vector<std::string> paths = {
      "",          "/",      "/a/b",          "/a/../b", "/a/./b",        "/%2e/",
      "/%2E%2e/x", "/a/..",  "/a b",          "/ü",      "/{}`^|",        "\\a\\b",
      "//x",       "/.%2e/", "/..a",          "/...",    "/a/.",          "/a/%2e",
      "/.//",      "/%",     "/%zz",          "/\"<>",   "/a/b/../../..", "/\x01\x7f",
      "/a#",       "/;x=y",  "/~!$&'()*+,=:@"};
  const std::vector<std::string> queries = {"",   "?",      "?a=b c", "?'\"<>", "?ü",
                                            "?#", "?`{}^|", "??",     "?%",     "?\x01"};
  const std::vector<std::string> fragments = {"",   "#",  "#f g",   "#`{}",
                                              "#ü", "##", "#\"<>'", "#\x01"};
  const std::vector<std::string> prefixes = {"http://",   "HTTPS://",  "http:",     "http:/",
                                             "http:///",  "http:\\\\", "https:\\/", " \x01http://",
                                             "ht\ttp://", "h ttp://",  "1http://",  "hTtP://"};

  // The first loops vary one component against plain neighbours, so a failure there points to the
  // component at fault.
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    for (const char* p : {"", ":8080", ":80"}) out.push_back("http://" + h + p + "/x");
  }
  for (const auto& p : ports) {
    for (const char* h : {"example.com", "[::1]", "1.2.3.4"}) {
      out.push_back("http://" + std::string(h) + p + "/");
      out.push_back("https://" + std::string(h) + p);
    }
  }
  for (const auto& u : userinfo) out.push_back("http://" + u + "example.com/");
  for (const auto& p : paths) out.push_back("http://example.com" + p);
  for (const auto& q : queries) {
    // Queries and fragments are crossed because "#" ends the one and starts the other; the ten
    // queries and eight fragments give 80 inputs.
    for (const auto& f : fragments) out.push_back("http://example.com/p" + q + f);
  }
  for (const auto& p : prefixes) out.push_back(p + "example.com/a");
  for (const char* whole :
       {"http://example.com/  ", "\thttp://example.com/\n", "http://",
        "http:", "https:", "http://@", "http://:@h", "http://h:80:80/", "http://h/\\..\\x",
        "http://h?x", "http://h#x", "ftp://x/", "file:///etc/passwd", "data:,x", "http://[::1]x/",
        "http://a[b]/", "http://[::1]:/", "http://x/\u00e9\U0001F600"}) {
    out.push_back(whole);
  }
  // A deterministic spread of combinations of every component.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::size_t n) {
    // The unsigned arithmetic wraps modulo 2^32 by design. The shift below drops the low bits,
    // which repeat after short periods in this kind of generator.
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::size_t>((seed >> 8) % n);
  };
  for (int i = 0; i < 600; ++i) {
    out.push_back(prefixes[next(prefixes.size())] + userinfo[next(userinfo.size())] +
                  hosts[next(hosts.size())] + ports[next(ports.size())] +
                  paths[next(paths.size())] + queries[next(queries.size())] +
                  fragments[next(fragments.size())]);
  }
  return out;
}

// Inputs our parser refuses on purpose where Node accepts: see
// StricterThanTheStandardOnlyForInternationalLabels.
bool known_stricter(const std::string& input) {
  // The characters are looked for anywhere in the input, and a match takes the input out of the
  // comparison whatever Node answers.
  return input.find("☃") != std::string::npos || input.find("\u0663") != std::string::npos;
}

TEST(Url, AgreesWithNodeOnAGeneratedTable) {
  TempDir dir;
  try {
    // Node is optional for this test: a launch that throws, doesn't finish or exits with an error
    // skips the test instead of failing it.
    const auto probe =
        run_process({"node", "--version"}, {}, dir / "version.txt", std::chrono::seconds(20));
    if (!probe.finished || probe.exit_code != 0) GTEST_SKIP() << "node does not run";
  } catch (const std::exception&) {
    GTEST_SKIP() << "node is not installed";
  }
  const std::vector<std::string> inputs = generated_inputs();
  // The JSON library throws when it dumps a string that isn't valid UTF-8, so inputs added to the
  // generator must be valid UTF-8.
  write_file(dir / "in.json", json(inputs).dump());
  // With "-e" there is no script path in process.argv, so the two file names start at index 1. A
  // URL that throws becomes null, which keeps each answer at the index of its input, and the
  // brackets are stripped to match Url::hostname.
  const std::string script = R"(
    const fs = require('fs');
    const inputs = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
    const out = inputs.map((s) => {
      try {
        const u = new URL(s);
        return [u.href, u.protocol, u.hostname.replace(/^\[|\]$/g, ''), u.port];
      } catch (e) {
        return null;
      }
    });
    fs.writeFileSync(process.argv[2], JSON.stringify(out));
  )";
  const auto r =
      run_process({"node", "-e", script, (dir / "in.json").string(), (dir / "out.json").string()},
                  {}, dir / "node.log", std::chrono::seconds(60));
  // Checked before the output is parsed, so that a script failure shows Node's log instead of a
  // JSON error.
  ASSERT_TRUE(r.finished && r.exit_code == 0) << read_file(dir / "node.log");
  const json expected = json::parse(read_file(dir / "out.json"));
  // The comparison pairs both lists by index and would mean nothing if their lengths differed.
  ASSERT_EQ(expected.size(), inputs.size());

  std::size_t compared = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    if (known_stricter(input)) continue;
    // The input is traced as JSON so that control characters in it stay readable.
    SCOPED_TRACE(json(input).dump());
    const json& e = expected[i];
    auto ours = parse_url(input);
    if (e.is_null()) {
      EXPECT_FALSE(ours.ok()) << "Node refuses, we give " << ours->href();
      continue;
    }
    // Node accepts schemes such as ftp and data, where parse_url must answer unsupported_scheme
    // and not invalid.
    const std::string protocol = e[1].get<std::string>();
    if (protocol != "http:" && protocol != "https:") {
      EXPECT_TRUE(!ours.ok() && ours.error().kind == UrlError::Kind::unsupported_scheme);
      continue;
    }
    if (!ours.ok()) {
      // A non-fatal failure followed by continue lets one run report every disagreement.
      ADD_FAILURE() << "Node gives " << e[0].get<std::string>()
                    << ", we refuse: " << ours.error().message;
      continue;
    }
    EXPECT_EQ(ours->href(), e[0].get<std::string>());
    EXPECT_EQ(ours->hostname(), e[2].get<std::string>());
    const std::string port = e[3].get<std::string>();
    // Node gives an empty port string for a default port, which corresponds to an empty optional
    // here.
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", port);
    ++compared;
  }
  // Keeps the test from passing on refusals alone: more than a third of the inputs must get as far
  // as the field comparison.
  EXPECT_GT(compared, inputs.size() / 3);
}

}  // namespace
}  // namespace zz::platform::net
