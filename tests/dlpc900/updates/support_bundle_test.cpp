#include "dlpc900/support_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/text.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using testing::expect_error;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// HOME pointed at a fixed text for one test.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() { setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

struct Member {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::string data;
};

std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}

// The archive's members in central-directory order, with their general-purpose flags and
// compression methods read from the raw headers, and their contents read through libzip.
std::vector<Member> read_zip(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  const std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  std::size_t at = le(bytes, eocd + 16, 4);
  const std::uint32_t count = le(bytes, eocd + 10, 2);
  std::vector<Member> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(bytes, at, 4), 0x02014b50u);
    Member m;
    m.flags = static_cast<std::uint16_t>(le(bytes, at + 8, 2));
    m.method = static_cast<std::uint16_t>(le(bytes, at + 10, 2));
    const std::uint32_t name_len = le(bytes, at + 28, 2);
    const std::uint32_t extra_len = le(bytes, at + 30, 2);
    const std::uint32_t comment_len = le(bytes, at + 32, 2);
    m.name = bytes.substr(at + 46, name_len);
    out.push_back(m);
    at += 46 + name_len + extra_len + comment_len;
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << error;
  if (!archive) return out;
  for (Member& m : out) {
    zip_stat_t st;
    zip_stat(archive, m.name.c_str(), 0, &st);
    zip_file_t* f = zip_fopen(archive, m.name.c_str(), 0);
    m.data.resize(st.size);
    zip_fread(f, m.data.data(), st.size);
    zip_fclose(f);
  }
  zip_close(archive);
  return out;
}

TEST(RedactDiagnosticText, CredentialAssignments) {
  ScopedHome home("/home/op");
  const struct {
    std::string in, out;
  } cases[] = {
      {"password = hunter2 rest", "password = <redacted> rest"},
      {"api-key:abc,next", "api-key:<redacted>,next"},
      {"API_KEY=1;x", "API_KEY=<redacted>;x"},
      {"api key\t:\tv", "api key\t:\t<redacted>"},
      {"apikey=v", "apikey=<redacted>"},
      {"MyToken=abc", "MyToken=<redacted>"},
      {"db_passwd:\n  s3cr3t", "db_passwd:\n  <redacted>"},
      {"SECRET=x\ntoken=y", "SECRET=<redacted>\ntoken=<redacted>"},
      {"Authorization: Bearer abc.def", "Authorization: <redacted>"},
      {"authorization=basic  dXNlcjpw, more", "authorization=<redacted>, more"},
      {"Authorization: Digest", "Authorization: <redacted>"},
      {"token: TOKEN\tzz;", "token: <redacted>;"},
      {"Authorization: Bearer\nnext line", "Authorization: <redacted>\nnext line"},
      {"tokens=5 password", "tokens=5 password"},
      {"password=", "password="},
      {"password: , x", "password: , x"},
      {"password='' x", "password='' x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diagnostic_text(c.in), c.out) << c.in;
}

TEST(RedactDiagnosticText, PrivatePaths) {
  ScopedHome home("C:\\Users\\op");
  EXPECT_EQ(redact_diagnostic_text("log C:\\Users\\op\\x and C:/Users/op/y"),
            "log %PRIVATE_PATH%\\x and %PRIVATE_PATH%/y");
  // The project folder inside the home folder is hidden as a whole, and the home folder given
  // once more changes nothing.
  EXPECT_EQ(redact_diagnostic_text("C:/Users/op/lab/p1/a.yaml C:/Users/op/z",
                                   {"C:\\Users\\op\\lab\\p1", "C:\\Users\\op", ""}),
            "%PRIVATE_PATH%/a.yaml %PRIVATE_PATH%/z");
  // Letter case counts; a trailing separator is not part of the folder's text; the root folder
  // is no private path.
  EXPECT_EQ(redact_diagnostic_text("/data/Lab/x /data/lab/x", {"/data/lab/", "/"}),
            "/data/Lab/x %PRIVATE_PATH%/x");
  // Paths are hidden before assignments are looked at.
  EXPECT_EQ(redact_diagnostic_text("password=C:/Users/op/pw.txt"), "password=<redacted>");
}

// Credentials as they reach the log in practice: JSON bodies, escaped JSON inside a message,
// URLs with user information, the store's PIN material. Each row is one line of a log file.
TEST(RedactDiagnosticText, CredentialFormsInALogFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real" / "op");
  std::filesystem::create_directory_symlink(dir / "real" / "op", dir / "op-link");
  ScopedHome home((dir / "op-link").string());
  const std::string real = (dir / "real" / "op").string();
  const std::string link = (dir / "op-link").string();
  const struct {
    std::string line, redacted;
  } rows[] = {
      {R"(reply {"token": "abc123", "user": "ann"})",
       R"(reply {"token": "<redacted>", "user": "ann"})"},
      {R"({"api_key":"k-1","n":2})", R"({"api_key":"<redacted>","n":2})"},
      {R"("Authorization": "Bearer eyJhbGciOi.x.y", "x": 1)",
       R"("Authorization": "<redacted>", "x": 1)"},
      {R"(body={\"token\": \"abc\", \"id\": 7})", R"(body={\"token\": \"<redacted>\", \"id\": 7})"},
      {R"(twice {\\\"secret\\\": \\\"s p\\\"})", R"(twice {\\\"secret\\\": \\\"<redacted>\\\"})"},
      {R"({"pin": 1234}, {'salt': 'c2Fs'})", R"({"pin": "<redacted>"}, {'salt': '<redacted>'})"},
      {R"("password": "a \"quoted\" word", "k": 0)", R"("password": "<redacted>", "k": 0)"},
      {R"(password="two words" next)", R"(password="<redacted>" next)"},
      {R"(unterminated "token": "abc def)", R"(unterminated "token": "<redacted>)"},
      {"pin=1234 salt=c2FsdA== verifier=dmVy",
       "pin=<redacted> salt=<redacted> verifier=<redacted>"},
      {"userPin: 9876, account_salt=xyz PIN = 1",
       "userPin: <redacted>, account_salt=<redacted> PIN = <redacted>"},
      {"q=token%3Dabc%26x%3D1 end", "q=token%3D<redacted> end"},
      {R"(q=%22token%22%3A%22abc%22)", R"(q=%22token%22%3A%22<redacted>%22)"},
      {"GET https://ann:pw0rd@updates.lab/m.json", "GET https://<redacted>@updates.lab/m.json"},
      {"proxy http://agent@127.0.0.1:8080 ok", "proxy http://<redacted>@127.0.0.1:8080 ok"},
      {R"({"url": "https:\/\/ann:pw@host\/m"})", R"({"url": "https:\/\/<redacted>@host\/m"})"},
      {"next=https%3A%2F%2Fann%3Apw%40host%2Fx", "next=https%3A%2F%2F<redacted>%40host%2Fx"},
      // A URL reader takes the user information to the last "@" before the host.
      {"GET https://ann:p@ss@updates.lab/m.json", "GET https://<redacted>@updates.lab/m.json"},
      {R"({"url": "https:\/\/ann:p@ss@host\/m"})", R"({"url": "https:\/\/<redacted>@host\/m"})"},
      {"next=https%3A%2F%2Fann%3Ap%40ss%40host%2Fx", "next=https%3A%2F%2F<redacted>%40host%2Fx"},
      {"mirrors=https://ann@h1,https://bob:pw@h2/x",
       "mirrors=https://<redacted>@h1,https://<redacted>@h2/x"},
      {"open " + real + "/p/a.yaml and " + link + "/b",
       "open %PRIVATE_PATH%/p/a.yaml and %PRIVATE_PATH%/b"},
      // Names that end in a credential word, and keys named after what they unlock.
      {"SECRET_KEY=abc123 db_password=s3cr3t; secretKey: k-9",
       "SECRET_KEY=<redacted> db_password=<redacted>; secretKey: <redacted>"},
      {"export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG",
       "export AWS_SECRET_ACCESS_KEY=<redacted>"},
      {"passphrase=horse pwd=hunter2 DB_PWD = x credentials=ann:pw private_key=MIIEvQ",
       "passphrase=<redacted> pwd=<redacted> DB_PWD = <redacted> credentials=<redacted> "
       "private_key=<redacted>"},
      {R"({"private-key": "-----BEGIN KEY-----", "auth": "Bearer abc.def"})",
       R"({"private-key": "<redacted>", "auth": "Bearer <redacted>"})"},
      {"retry with Bearer eyJhbGciOi.x.y after 401", "retry with Bearer <redacted> after 401"},
      {"Cookie: sid=abc123; theme=dark", "Cookie: <redacted>"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: <redacted>"},
      {R"(headers {"cookie": "sid=abc; x=1", "n": 2})",
       R"(headers {"cookie": "<redacted>", "n": 2})"},
      {"argv: tool --password hunter2 --token t0k --verbose",
       "argv: tool --password <redacted> --token <redacted> --verbose"},
      {"tool --db-password 'two words' --api-token=x -v",
       "tool --db-password '<redacted>' --api-token=<redacted> -v"},
      {R"({"password": ["X", "Y"], "n": 1})", R"({"password": "<redacted>", "n": 1})"},
      {"password=['X', 'Y'] next", "password=[<redacted>] next"},
      {"{ password => hunter2, 'token' => 'abc', user => ann }",
       "{ password => <redacted>, 'token' => '<redacted>', user => ann }"},
      // After an empty quoted text: a scheme and its credential; a credential option is the
      // value or an option with its own, and either way both words go.
      {"Authorization: ''Bearer S3CR3T", "Authorization: ''<redacted>"},
      {"token=''--password S3CR3T next", "token=''<redacted> next"},
      {R"(secret=""--pin S3CR3T)", R"(secret=""<redacted>)"},
      // Nothing secret: these stay as they are.
      {"spin=3 basalt=2 mapping: a shipping=4", "spin=3 basalt=2 mapping: a shipping=4"},
      {"https://host/a@b mail ann@lab.org http://host?u=a@b",
       "https://host/a@b mail ann@lab.org http://host?u=a@b"},
      {R"({"token": "", "tokens": 5})", R"({"token": "", "tokens": 5})"},
      {"sort_key=name primary_key=5 hotkey=F5 keyboard: us secret_name=lab cookies=3",
       "sort_key=name primary_key=5 hotkey=F5 keyboard: us secret_name=lab cookies=3"},
      {"tool --token-file /etc/t --password --verbose; scheme Bearer",
       "tool --token-file /etc/t --password --verbose; scheme Bearer"},
      {"tool --token =>; --password :, next", "tool --token =>; --password :, next"},
      {"Token expired at 12:00, token refreshed; token fingerprint 3f2a",
       "Token expired at 12:00, token refreshed; token fingerprint 3f2a"},
      {"signal=3 sigma=0.5 sig_alg=RS256 signatures=2 key_id=k1 keys=4",
       "signal=3 sigma=0.5 sig_alg=RS256 signatures=2 key_id=k1 keys=4"},
      // A name that holds "authorization" may carry a scheme: a word of prose goes with it.
      {"checkAuthorization: ok user=ann frames=400", "checkAuthorization: <redacted> frames=400"},
      {"eyJhbGci.notpayload.x XAKIAZQ81XQE7EXAMPLE1 AKIAZQ81 access denied",
       "eyJhbGci.notpayload.x XAKIAZQ81XQE7EXAMPLE1 AKIAZQ81 access denied"},
  };
  std::string log, expected;
  for (const auto& row : rows) {
    const std::string prefix =
        "2026-03-04 05:06:07.089 | INFO     | pid=7 | MainThread | dlpc900.x | ";
    log += prefix + row.line + "\n";
    expected += prefix + row.redacted + "\n";
  }
  const std::string redacted = redact_diagnostic_text(log);
  std::istringstream got(redacted), want(expected);
  for (std::string a, b; std::getline(want, b);) {
    std::getline(got, a);
    EXPECT_EQ(a, b);
  }
  EXPECT_EQ(redacted.size(), expected.size());
}

// The operator's home folder and a saved project inside it; both names hold a blank.
const std::string kHome = "/home/Mira Quell";
const std::string kProject = "/home/Mira Quell/studies/vis cortex";

// A secret planted in a log as one entry (some entries span lines), the entry after redaction and
// a piece of the secret that must be gone from it. The text around each secret stays readable.
struct Planted {
  std::string line, redacted, secret;
};

std::vector<Planted> planted_secrets() {
  return {
      {"retry bearer token: Zq81xQe7 then", "retry bearer token: <redacted> then", "Zq81xQe7"},
      // The scheme word is the header's value; "token: x" is an assignment of its own.
      {"Authorization: Bearer token: Zq81xQe7 then",
       "Authorization: <redacted> token: <redacted> then", "Zq81xQe7"},
      {"sent Token 9f8e7d6cZq81xQe7 then", "sent Token <redacted> then", "Zq81xQe7"},
      {R"(query token\u003dZq81xQe7 then)", R"(query token\u003d<redacted> then)", "Zq81xQe7"},
      {"loaded -----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
       "5A3F\n\nMIIEowIBAAKCAQEAZq81xQe7\nZq81xQe7A+/b==\n-----END RSA PRIVATE KEY----- from agent",
       "loaded -----BEGIN RSA PRIVATE KEY-----\n<redacted>\n-----END RSA PRIVATE KEY----- from "
       "agent",
       "Zq81xQe7"},
      {R"(agent {"identity": "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktZq81xQe7\n)"
       R"(-----END OPENSSH PRIVATE KEY-----\n", "n": 1})",
       R"(agent {"identity": "-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>\n)"
       R"(-----END OPENSSH PRIVATE KEY-----\n", "n": 1})",
       "Zq81xQe7"},
      // A key cut off by the end of its entry: the next entry stays.
      {"cut -----BEGIN PRIVATE KEY-----\nMIIEvZq81xQe7",
       "cut -----BEGIN PRIVATE KEY-----\n<redacted>", "Zq81xQe7"},
      {"session eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm4ifQ.Zq81xQe7-_x then",
       "session <redacted> then", "Zq81xQe7"},
      {"aws_access_key_id = AKIAZQ81XQE7EXAMPLE1 region=eu",
       "aws_access_key_id = <redacted> region=eu", "ZQ81XQE7"},
      {"id AKIAZQ81XQE7EXAMPLE1 in use", "id <redacted> in use", "ZQ81XQE7"},
      {"GET /blob?sv=2022-11-02&sig=Zq81xQe7%2Bx then",
       "GET /blob?sv=2022-11-02&sig=<redacted> then", "Zq81xQe7"},
      {"GET /o?X-Amz-Signature=Zq81xQe7ab then", "GET /o?X-Amz-Signature=<redacted> then",
       "Zq81xQe7"},
      {"GET /maps?key=AIzaZq81xQe7 then", "GET /maps?key=<redacted> then", "Zq81xQe7"},
      {"config:\nremote:\n  password: |\n    Zq81xQe7\n\n    second Zq81xQe7\n  user: ann",
       "config:\nremote:\n  password: <redacted>\n    <redacted>\n  user: ann", "Zq81xQe7"},
      {R"(reply {"credentials": {"token": "Zq81xQe7", "user": "ann"}, "n": 1})",
       R"(reply {"credentials": "<redacted>", "n": 1})", "Zq81xQe7"},
      // After an empty quoted text, the rest of the value; a quote mark doubled between single
      // quotes, as YAML writes one.
      {"store secret = '''Zq81xQe7''' then", "store secret = '<redacted>' then", "Zq81xQe7"},
      {"store password=''Zq81xQe7 then", "store password=''<redacted> then", "Zq81xQe7"},
      {R"(store password="""Zq81xQe7""" then)", R"(store password="""<redacted>""" then)",
       "Zq81xQe7"},
      {"store password='Zq81''xQe7' then", "store password='<redacted>' then", "xQe7"},
      // Authorization schemes of any name: the credential after the scheme is hidden with it.
      {"Authorization: ApiKey Zq81xQe7 then", "Authorization: <redacted> then", "Zq81xQe7"},
      {"Authorization: Negotiate YIIZq81xQe7== then", "Authorization: <redacted> then", "Zq81xQe7"},
      {"Proxy-Authorization: NTLM TlRMZq81xQe7, then", "Proxy-Authorization: <redacted>, then",
       "Zq81xQe7"},
      // ... also after a name that only holds "authorization".
      {"proxyAuthorization: NTLM TlRMS3CR3T", "proxyAuthorization: <redacted>", "S3CR3T"},
      {"proxyAuthorization: Negotiate YIIS3CR3T==", "proxyAuthorization: <redacted>", "S3CR3T"},
      {"proxyAuthorization: SharedKey acct:S3CR3T", "proxyAuthorization: <redacted>", "S3CR3T"},
      {"requestAuthorization=ApiKey S3CR3T", "requestAuthorization=<redacted>", "S3CR3T"},
      {"2authorization: ApiKey S3CR3T", "2authorization: <redacted>", "S3CR3T"},
      // ... and letters after it.
      {R"(authorization_header="Basic S3CR3TdXNlcg==")", R"(authorization_header="<redacted>")",
       "S3CR3T"},
      {R"({"authorization_header": "Basic S3CR3T"})", R"({"authorization_header": "<redacted>"})",
       "S3CR3T"},
      {"authorization_header: NTLM S3CR3T", "authorization_header: <redacted>", "S3CR3T"},
      // A quoted value inside a quoted command.
      {R"(exec: "psql password="S3CR3T"")", R"(exec: "psql password="<redacted>"")", "S3CR3T"},
      {R"(cmd: "mysql password="S3CR3T" db")", R"(cmd: "mysql password="<redacted>" db")",
       "S3CR3T"},
      // A private key given as a value.
      {"private_key: -----BEGIN RSA PRIVATE KEY-----\nMIIEowS3CR3T\nS3CR3T==\n-----END RSA PRIVATE "
       "KEY----- then",
       "private_key: -----BEGIN RSA PRIVATE KEY-----\n<redacted>\n-----END RSA PRIVATE KEY----- "
       "then",
       "S3CR3T"},
      // After an empty quoted text, a value that starts like an option.
      {"password=''--S3CR3T next", "password=''<redacted> next", "S3CR3T"},
      {"--password=''--S3CR3T --verbose", "--password=''<redacted> --verbose", "S3CR3T"},
      {"Authorization=''--S3CR3T", "Authorization=''<redacted>", "S3CR3T"},
      // A cookie after a quoted name on a line that is no JSON runs to the line's end.
      {R"("Cookie": 123, sid=S3CR3T; other=S3CR3T)", R"("Cookie": <redacted>)", "S3CR3T"},
      // A private key written on one line, whole or cut off.
      {"loaded -----BEGIN EC PRIVATE KEY----- MHcCAQEEIZq81xQe7 oAoGCCqGSM49 -----END EC PRIVATE "
       "KEY----- then",
       "loaded -----BEGIN EC PRIVATE KEY----- <redacted> -----END EC PRIVATE KEY----- then",
       "Zq81xQe7"},
      {"cut -----BEGIN PRIVATE KEY----- MIIEvZq81xQe7",
       "cut -----BEGIN PRIVATE KEY----- <redacted>", "Zq81xQe7"},
      // The user information of a URL whatever it holds: quote marks raw or percent-encoded,
      // JSON's "\u" escapes and backslashes.
      {"git clone https://ann:pa%22ssWord9@host/r.git done",
       "git clone https://<redacted>@host/r.git done", "ssWord9"},
      {"DATABASE_URL=postgres://app:Xy%27kLm9pQ@db:5432/app",
       "DATABASE_URL=postgres://<redacted>@db:5432/app", "kLm9pQ"},
      {"git clone https://ann:pa'ssWord9@host/r.git done",
       "git clone https://<redacted>@host/r.git done", "ssWord9"},
      {R"({"url":"https:\/\/ann:p\u00e4ssw\u00f6rd9@host\/r.git"})",
       R"({"url":"https:\/\/<redacted>@host\/r.git"})", R"(ssw\u00f6rd9)"},
      {R"({"url":"https:\/\/ann:pa\\ssWord9@host\/r.git"})",
       R"({"url":"https:\/\/<redacted>@host\/r.git"})", "ssWord9"},
      // An escaped quote mark inside a quoted value, in JSON logged inside a JSON string and in
      // Python's repr of JSON.
      {R"({"level": "INFO", "msg": "POST /login body={\"user\": \"ann\", \"client_secret\": )"
       R"(\"Rl+=;XL*q%&W#\\\"|Q?{P UUpr\", \"n\": 1}"})",
       R"({"level": "INFO", "msg": "POST /login body={\"user\": \"ann\", \"client_secret\": )"
       R"(\"<redacted>\", \"n\": 1}"})",
       "UUpr"},
      {R"(request body: {\"user\": \"ann\", \"password\": \"Hq2\\\"Lm4,Zx8pQw\"})",
       R"(request body: {\"user\": \"ann\", \"password\": \"<redacted>\"})", "Zx8pQw"},
      {R"({'body': '{"password": "Hq2\\"Lm4 Zx8pQw"}'})",
       R"({'body': '{"password": "<redacted>"}'})", "Zx8pQw"},
      // The home folder, spelled five more ways.
      {"open file:///home/Mira%20Quell/notes.txt now", "open file://%PRIVATE_PATH%/notes.txt now",
       "Mira"},
      {R"(open {"path": "\/home\/Mira Quell\/notes.txt"} now)",
       R"(open {"path": "%PRIVATE_PATH%\/notes.txt"} now)", "Mira"},
      {"open /home/./Mira Quell/notes.txt now", "open %PRIVATE_PATH%/notes.txt now", "Mira"},
      {"open /home/Mira Quell/../Mira Quell/notes.txt now", "open %PRIVATE_PATH%/notes.txt now",
       "Mira"},
      {"open /home/guest/../Mira Quell/notes.txt now", "open %PRIVATE_PATH%/notes.txt now", "Mira"},
      {R"(open /home/Mira\ Quell/notes.txt now)", "open %PRIVATE_PATH%/notes.txt now", "Mira"},
      // The project folder inside it, the same ways.
      {"open file:///home/Mira%20Quell/studies/vis%20cortex/a.yaml now",
       "open file://%PRIVATE_PATH%/a.yaml now", "cortex"},
      {R"(open {"path": "\/home\/Mira Quell\/studies\/vis cortex\/a.yaml"} now)",
       R"(open {"path": "%PRIVATE_PATH%\/a.yaml"} now)", "cortex"},
      {"open /home/Mira Quell/studies/./vis cortex/a.yaml now", "open %PRIVATE_PATH%/a.yaml now",
       "cortex"},
      {"open /home/Mira Quell/studies/vis cortex/../vis cortex/a.yaml now",
       "open %PRIVATE_PATH%/a.yaml now", "cortex"},
      {"open /home/Mira Quell/studies/other/../vis cortex/a.yaml now",
       "open %PRIVATE_PATH%/a.yaml now", "cortex"},
      {R"(open /home/Mira\ Quell/studies/vis\ cortex/a.yaml now)", "open %PRIVATE_PATH%/a.yaml now",
       "cortex"},
  };
}

TEST(RedactDiagnosticText, PlantedSecretsAndPrivateFolderSpellings) {
  ScopedHome home(kHome);
  for (const Planted& row : planted_secrets()) {
    const std::string redacted = redact_diagnostic_text(row.line, {kProject});
    EXPECT_EQ(redacted, row.redacted) << row.line;
    EXPECT_EQ(redacted.find(row.secret), std::string::npos) << row.line;
  }
}

// Values that span lines: YAML blocks and PEM bodies end where their own lines end.
TEST(RedactDiagnosticText, ValuesAcrossLines) {
  ScopedHome home(kHome);
  const struct {
    std::string in, out;
  } cases[] = {
      {"password: >-\n  Zq81\n  more\nnext: 1", "password: <redacted>\n  <redacted>\nnext: 1"},
      {"  password: |\n  user: ann", "  password: <redacted>\n  user: ann"},
      {"password: | grep x\n  indented", "password: <redacted> grep x\n  indented"},
      {"a -----BEGIN EC PRIVATE KEY-----\r\nMHcCAQEE\r\n-----END EC PRIVATE KEY-----\r\n b",
       "a -----BEGIN EC PRIVATE KEY-----\r\n<redacted>\r\n-----END EC PRIVATE KEY-----\r\n b"},
      {"-----BEGIN RSA PRIVATE KEY-----\nsee the manual, section 4\nnext",
       "-----BEGIN RSA PRIVATE KEY-----\nsee the manual, section 4\nnext"},
      // Blanks left before the line breaks of a pasted key.
      {"-----BEGIN RSA PRIVATE KEY----- \nMIIEowZq81 \t\nxQe7==\n-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY----- \n<redacted>\n-----END RSA PRIVATE KEY-----"},
      {"-----BEGIN RSA PRIVATE KEY----- \nsee the manual, section 4\nnext",
       "-----BEGIN RSA PRIVATE KEY----- \nsee the manual, section 4\nnext"},
      {"-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----"},
      {"-----BEGIN RSA PRIVATE KEY----- see the manual, section 4",
       "-----BEGIN RSA PRIVATE KEY----- see the manual, section 4"},
      // A value left open ends with its line; the CR of a CR LF stays.
      {"password=\"Zq81\r\nuser: ann", "password=\"<redacted>\r\nuser: ann"},
      {"token=\\\"Zq81\r\nuser: ann", "token=\\\"<redacted>\r\nuser: ann"},
      {"token=['Zq81', 'x\r\nuser: ann", "token=[<redacted>\r\nuser: ann"},
      {"token=[Zq81\r\nuser: ann", "token=[<redacted>\r\nuser: ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diagnostic_text(c.in), c.out) << c.in;
}

// Every name that holds "authorization", whatever letters and separators go before or after the
// word, hides a scheme of any name with its credential, or a bare credential. Each form is
// written with "K" where the name goes.
TEST(RedactDiagnosticText, NamesHoldingAuthorizationHideTheSchemeAndCredential) {
  ScopedHome home("/home/op");
  const std::string names[] = {"authorization_header", "authorizationHeader",
                               "AUTHORIZATION_HEADER", "authorization-value",
                               "authorization.header", "X-Authorization-Header",
                               "proxyAuthorization"};
  const struct {
    std::string line, redacted;
  } forms[] = {
      {R"(K="Basic S3CR3TdXNlcg==" next)", R"(K="<redacted>" next)"},
      {R"(K: "Digest S3CR3T", next)", R"(K: "<redacted>", next)"},
      {R"({"K": "NTLM S3CR3T", "n": 1})", R"({"K": "<redacted>", "n": 1})"},
      {R"({\"K\": \"SharedKey acct:S3CR3T\"})", R"({\"K\": \"<redacted>\"})"},
      {"K=Negotiate S3CR3T; next", "K=<redacted>; next"},
      {"K = ApiKey S3CR3T next", "K = <redacted> next"},
      {R"(K="S3CR3T" next)", R"(K="<redacted>" next)"},
      {R"({"K": "S3CR3T"})", R"({"K": "<redacted>"})"},
      {"K: S3CR3T, next", "K: <redacted>, next"},
      {"tool --K Basic S3CR3T -v", "tool --K <redacted> -v"},
      {"tool --K 'Basic S3CR3T' -v", "tool --K '<redacted>' -v"},
  };
  const auto with_name = [](std::string text, const std::string& name) {
    for (std::size_t at = text.find('K'); at != std::string::npos; at = text.find('K'))
      text.replace(at, 1, name);
    return text;
  };
  for (const std::string& name : names) {
    for (const auto& form : forms) {
      const std::string line = with_name(form.line, name);
      const std::string redacted = redact_diagnostic_text(line);
      EXPECT_EQ(redacted, with_name(form.redacted, name)) << line;
      EXPECT_EQ(redacted.find("S3CR3T"), std::string::npos) << line;
    }
  }
}

// A value that starts with a quote mark ends at its closing one, also where a quote mark stands
// before the name, as in a quoted command.
TEST(RedactDiagnosticText, QuotedValueInsideAQuotedText) {
  ScopedHome home("/home/op");
  const struct {
    std::string in, out;
  } lines[] = {
      {R"(exec: "psql password="S3CR3T"")", R"(exec: "psql password="<redacted>"")"},
      {R"(cmd: "mysql password="S3CR3T" db")", R"(cmd: "mysql password="<redacted>" db")"},
      {R"("password="S3CR3T"")", R"("password="<redacted>"")"},
      {R"("token: "S3CR3T"")", R"("token: "<redacted>"")"},
      {R"(a "x password="S3CR3T" b)", R"(a "x password="<redacted>" b)"},
      {R"({"cmd": "psql password=\"S3CR3T\""})", R"({"cmd": "psql password=\"<redacted>\""})"},
      // A JSON string that ends right after the separator holds no value.
      {R"({"a": "password=", "b": "S3"})", R"({"a": "password=", "b": "S3"})"},
  };
  for (const auto& line : lines) EXPECT_EQ(redact_diagnostic_text(line.in), line.out) << line.in;

  // The shape: a quote mark before the name, a value that starts with or holds one.
  const std::string before[] = {R"(")", R"(exec: ")", R"({"a": ")", R"(cmd: "mysql )", R"([")"};
  const std::string names[] = {"password", "token", "secret", "api_key"};
  const std::string separators[] = {"=", ": ", " = "};
  const std::string values[] = {R"("S3CR3T")",     R"('S3CR3T')",   R"(ab"S3CR3T)",
                                R"("S3 CR3T, x")", R"("ab"S3CR3T)", R"('ab'S3CR3T)"};
  const std::string after[] = {"", R"(")", R"(" db")", R"("})", R"(", "n": 1})", " next"};
  for (const std::string& b : before)
    for (const std::string& name : names)
      for (const std::string& separator : separators)
        for (const std::string& value : values)
          for (const std::string& a : after) {
            const std::string line = b + name + separator + value + a;
            const std::string redacted = redact_diagnostic_text(line);
            EXPECT_EQ(redacted.find("CR3T"), std::string::npos) << line;
            EXPECT_TRUE(redacted.starts_with(b + name + separator)) << line << " -> " << redacted;
          }
}

// Whether `text` is one JSON document.
bool parses_as_json(const std::string& text) {
  try {
    support::parse_json(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The user information of a URL is hidden whatever its password holds: quote marks raw, escaped
// or percent-encoded, JSON's escapes, in every way a log writes a URL. A quote mark ends the
// authority only where it closes the text the URL stands in, so hosts and the JSON around them
// stay; where that cannot be told, more is hidden. JSON stays valid.
TEST(RedactDiagnosticText, UrlUserInformationWhateverItHolds) {
  ScopedHome home("/home/op");
  const struct {
    std::string in, out;
  } lines[] = {
      {R"(git clone https://ann:pa"ssWord9@host/r.git done)",
       "git clone https://<redacted>@host/r.git done"},
      {R"(remote 'https://ann:pa'ss"Wo'rd9@host/r.git' set)",
       "remote 'https://<redacted>@host/r.git' set"},
      {R"(remote "https://ann:pa"ssWord9@host" set)", R"(remote "https://<redacted>@host" set)"},
      {R"(<a href="https://ann:pa'ss"Word9@host/x">)", R"(<a href="https://<redacted>@host/x">)"},
      {R"({"url": "https://ann:pa\"ss%27Word9@host"})", R"({"url": "https://<redacted>@host"})"},
      {R"({'url': 'https://ann:pa\'ssWord9@host/x'})", R"({'url': 'https://<redacted>@host/x'})"},
      {R"({'body': '{"url": "https://ann:pa\\"ss@host"}'})",
       R"({'body': '{"url": "https://<redacted>@host"}'})"},
      // Slashes escaped twice, in JSON logged inside a JSON string; a URL percent-encoded in
      // another one.
      {R"({"m": "{\"url\": \"https:\\\/\\\/ann:pa\\\"ss\\\\u00e4Word9@host\\\/r.git\"}"})",
       R"({"m": "{\"url\": \"https:\\\/\\\/<redacted>@host\\\/r.git\"}"})"},
      {"next=https%3A%2F%2Fann%3Apa%2522ss'Word9%40host%2Fx&y=1",
       "next=https%3A%2F%2F<redacted>%40host%2Fx&y=1"},
      // The URL's own closing quote mark with more of the password after it.
      {R"({"a":"https://ann:pa",ss@host"})", R"({"a":"https://<redacted>@host"})"},
      {R"(remote 'https://ann:pa',"ss@host' set)", "remote 'https://<redacted>@host' set"},
      {"remote 'https://ann:pa','',ss@host' set", "remote 'https://<redacted>@host' set"},
      {R"(remote 'https://ann:pa';"b",ss@host' set)", "remote 'https://<redacted>@host' set"},
      {R"("https://host"x@y)", R"("https://<redacted>@y)"},
      // The text around the URL closes: what follows is no user information.
      {R"({"a":"https://host","b":"ann@lab.org"})", R"({"a":"https://host","b":"ann@lab.org"})"},
      {R"({"m":"clone https://host","u":"ann@lab.org"})",
       R"({"m":"clone https://host","u":"ann@lab.org"})"},
      {R"([{"a":"https://ann:pw@host"},{"b":"x@y"}])",
       R"([{"a":"https://<redacted>@host"},{"b":"x@y"}])"},
      {R"(['https://h1', 'ann@lab.org'])", R"(['https://h1', 'ann@lab.org'])"},
  };
  for (const auto& line : lines) {
    const std::string redacted = redact_diagnostic_text(line.in);
    EXPECT_EQ(redacted, line.out) << line.in;
    if (parses_as_json(line.in)) {
      EXPECT_TRUE(parses_as_json(redacted)) << redacted;
    }
  }
}

// An escaped quote mark inside a quoted value does not end it at any depth of escaping: JSON
// logged inside a JSON string once or twice, Python's repr of such JSON, and every reading of a
// quoted value (a list, a command, a scheme, a JSON object, a cookie in a JSON string). A value
// that ends in an escaped backslash still ends at its closing quote mark.
TEST(RedactDiagnosticText, AnEscapedQuoteInsideAQuotedValueAtAnyDepth) {
  ScopedHome home("/home/op");
  const struct {
    std::string in, out;
  } lines[] = {
      {R"({"z": "{\"log\": \"x {\\\"password\\\": \\\"Hq2\\\\\\\"Lm4 Zx8pQw\\\"}\"}"})",
       R"({"z": "{\"log\": \"x {\\\"password\\\": \\\"<redacted>\\\"}\"}"})"},
      {R"({'m': '{"msg": "body={\\"password\\": \\"Hq2\\\\\\"Lm4 Zx8pQw\\"}"}'})",
       R"({'m': '{"msg": "body={\\"password\\": \\"<redacted>\\"}"}'})"},
      {R"({'body': '{"password": "Hq2\\"Lm4,Zx8pQw", "n": 1}'})",
       R"({'body': '{"password": "<redacted>", "n": 1}'})"},
      {R"({'body': '{"password": "Hq2\\", Zx8pQw", "n": 1}'})",
       R"({'body': '{"password": "<redacted>", "n": 1}'})"},
      {R"({'body': '{"password": "Hq2\\",[.Zx8pQw", "n": 1}'})",
       R"({'body': '{"password": "<redacted>", "n": 1}'})"},
      {"password='Hq2\\\\'Lm4 Zx8pQw' next", "password='<redacted>' next"},
      {R"({"m": "{\"password\": [\"Hq2\\\"Lm4 Zx8pQw\", \"x\"]}"})",
       R"({"m": "{\"password\": \"<redacted>\"}"})"},
      {R"({"m": "psql password=\"Hq2\\\"Lm4 Zx8pQw\" db"})",
       R"({"m": "psql password=\"<redacted>\" db"})"},
      {R"({'m': 'tool --password "Hq2\\"Lm4 Zx8pQw" -v'})",
       R"({'m': 'tool --password "<redacted>" -v'})"},
      {R"({"m": "Authorization: \"Basic Hq2\\\"Lm4 Zx8pQw\""})",
       R"({"m": "Authorization: \"<redacted>\""})"},
      {R"({"m": "{\"credentials\": {\"token\": \"Hq2\\\"}Lm4 Zx8pQw\"}, \"n\": 1}"})",
       R"({"m": "{\"credentials\": \"<redacted>\", \"n\": 1}"})"},
      {R"({"m": "{\"h\": \"Cookie: a=Hq2\\\"}, Lm4; b=Zx8pQw\"}"})",
       R"({"m": "{\"h\": \"Cookie: <redacted>\"}"})"},
      {R"({"h": "Cookie: a=Hq2\"}, Lm4; b=Zx8pQw", "n": 1})",
       R"({"h": "Cookie: <redacted>", "n": 1})"},
      // Ending in an escaped backslash.
      {R"({"password": "ab\\", "n": 1})", R"({"password": "<redacted>", "n": 1})"},
      {R"({"m": "{\"password\": \"ab\\\\\", \"n\": 1}"})",
       R"({"m": "{\"password\": \"<redacted>\", \"n\": 1}"})"},
      {R"({"password": ["ab\\", "cd"], "n": 1})", R"({"password": "<redacted>", "n": 1})"},
  };
  for (const auto& line : lines) {
    const std::string redacted = redact_diagnostic_text(line.in);
    EXPECT_EQ(redacted, line.out) << line.in;
    EXPECT_EQ(redacted.find("Zx8pQw"), std::string::npos) << line.in;
    if (parses_as_json(line.in)) {
      EXPECT_TRUE(parses_as_json(redacted)) << redacted;
    }
  }
}

// Characters and quoted texts that follow a value with nothing between are part of it, as a shell
// joins "ab"cd into one word: the whole word is hidden. What ends a value or closes the text or
// JSON around it is no part of it.
TEST(RedactDiagnosticText, PartsJoinedToAValueAreHiddenWithIt) {
  ScopedHome home("/home/op");
  const struct {
    std::string in, out;
  } lines[] = {
      {R"(password="ab"S3CR3T next)", R"(password="<redacted>" next)"},
      {R"(password="ab"S3CR3T)", R"(password="<redacted>")"},
      {"token='x'S3CR3T;", "token='<redacted>';"},
      {R"(password="ab"'S3 CR3T'"x" next)", R"(password="<redacted>" next)"},
      {R"(password="ab"""S3CR3T next)", R"(password="<redacted>" next)"},
      {"password='it''s'S3CR3T next", "password='<redacted>' next"},
      {R"(password="ab"S3'CR3T next)", R"(password="<redacted>")"},
      {R"(password="ab"S3CR3T")", R"(password="<redacted>"")"},
      {R"(exec: "psql password="ab"S3CR3T db")", R"(exec: "psql password="<redacted>" db")"},
      {R"("password="ab"S3CR3T" db")", R"("password="<redacted>"" db")"},
      {R"({"password": "ab"S3CR3T, "b": 1})", R"({"password": "<redacted>", "b": 1})"},
      {R"(body={\"token\": \"ab\"S3CR3T, \"n\": 1})",
       R"(body={\"token\": \"<redacted>\", \"n\": 1})"},
      {"q=token%3D%22ab%22S3CR3T end", "q=token%3D%22<redacted>%22 end"},
      {R"(tool --password "x"S3CR3T -v)", R"(tool --password "<redacted>" -v)"},
      {R"(tool --password ab"S3 CR3T" -v)", "tool --password <redacted> -v"},
      {R"(tool --password ab"S3CR3T next)", "tool --password <redacted>"},
      {R"(password=''--pin "x"S3CR3T next)", "password=''<redacted> next"},
      {R"(password=''--pin x"S3CR3T" next)", "password=''<redacted> next"},
      {R"(password=''"ab"S3CR3T next)", R"(password=''"<redacted>" next)"},
      {R"(Authorization: "Basic ab"S3CR3T next)", R"(Authorization: "<redacted>" next)"},
      {R"(--authorization Basic ab"S3CR3T" -v)", "--authorization <redacted> -v"},
      {R"(Bearer "ab"S3CR3T then)", R"(Bearer "<redacted>" then)"},
      {R"(sent Token 9f8e7d6c5b4a"S3CR3T" then)", "sent Token <redacted> then"},
      {R"({"pin": 12"S3CR3T"})", R"({"pin": "<redacted>"})"},
      // Nothing joins these values: they keep what follows.
      {R"(exec: "psql password="S3CR3T"")", R"(exec: "psql password="<redacted>"")"},
      {R"({"password": "ab", "b": 1})", R"({"password": "<redacted>", "b": 1})"},
      {R"({"a": "password=", "b": "x"})", R"({"a": "password=", "b": "x"})"},
      {R"(password="ab" "cd")", R"(password="<redacted>" "cd")"},
      {R"(store password="""ab""" then)", R"(store password="""<redacted>""" then)"},
      {"Config(password='ab'), <user password=\"ab\">",
       "Config(password='<redacted>'), <user password=\"<redacted>\">"},
      {R"(sent Token expired"x" then)", R"(sent Token expired"x" then)"},
  };
  for (const auto& line : lines) {
    const std::string redacted = redact_diagnostic_text(line.in);
    EXPECT_EQ(redacted, line.out) << line.in;
    EXPECT_EQ(redacted.find("CR3T"), std::string::npos) << line.in;
  }
}

// A quote mark or bracket ends a value early only where nothing but more of them stands before
// the value's break (white space, a comma or a semicolon): any other character after it is still
// the value, and all of that is hidden.
TEST(RedactDiagnosticText, AValueGoesOnAfterAQuoteOrBracketThatMoreOfItFollows) {
  ScopedHome home("/home/op");
  const struct {
    std::string in, out;
  } lines[] = {
      {R"(password = Qx#L/j"]f7h.J~bW)", "password = <redacted>"},
      {R"(api_key = Q.-@][&":Bg?t*NV: ; note)", "api_key = <redacted> ; note"},
      {R"(DB_PASSWORD=Qf%!2/2%'m"]6rgphKt&x=1)", "DB_PASSWORD=<redacted>"},
      {R"(export Authorization=Q>?2$qx5N*:mkqK"]z<R$2RJw)", "export Authorization=<redacted>"},
      {R"(secret=ab"}Qs3cr3tTailD)", "secret=<redacted>"},
      {R"(password="ab":Qs3cr3tTailA)", R"(password="<redacted>")"},
      {"password='ab')Qs3cr3tTailB", "password='<redacted>'"},
      {R"(password="ab">Qs3cr3tTailE)", R"(password="<redacted>")"},
      {R"(client_secret: "ab"]Qs3cr3tTailF)", R"(client_secret: "<redacted>")"},
      {"token=[ab]Qs3cr3tTailC", "token=[<redacted>"},
  };
  for (const auto& line : lines) EXPECT_EQ(redact_diagnostic_text(line.in), line.out) << line.in;
  const struct {
    std::string in, out;
  } elsewhere[] = {
      // The same after the other ways a value is read: in a JSON string, after a JSON key, as a
      // JSON object or list, after a scheme, an option or an empty quoted text, YAML's quoting.
      {R"({"msg": "Cookie: a=1\"]S3CR3T", "n": 1})", R"({"msg": "Cookie: <redacted>", "n": 1})"},
      {R"({"token=ab":"S3CR3T"})", R"({"token=<redacted>"})"},
      {R"({"password": ab]S3CR3T, "n": 1})", R"({"password": "<redacted>", "n": 1})"},
      {R"({"password": {"a": 1}S3CR3T, "n": 1})", R"({"password": "<redacted>", "n": 1})"},
      {R"({"password": ["a"]S3CR3T, "n": 1})", R"({"password": "<redacted>", "n": 1})"},
      {R"({\"password\": \"ab\"}S3CR3T})", R"({\"password\": \"<redacted>\"})"},
      {R"({"pin": 12]S3CR3T})", R"({"pin": "<redacted>"})"},
      {R"(Authorization: Bearer ab"]S3CR3T next)", "Authorization: <redacted> next"},
      {R"(tool --password ab"]S3CR3T -v)", "tool --password <redacted> -v"},
      {R"(sent Token 9f8e7d6c5b4a"]S3CR3T then)", "sent Token <redacted> then"},
      {R"(password=''ab"]S3CR3T next)", "password=''<redacted> next"},
      {"password: 'it''s']S3CR3T next", "password: '<redacted>' next"},
      {R"(password="a b":S3CR3T next)", R"(password="<redacted>" next)"},
      // A name in the rest of a value is a part of the value: the word after it stays.
      {R"(password=ab"]token: user=ann next)", "password=<redacted> user=ann next"},
      {R"(password=ab"]token=S3CR3T next)", "password=<redacted> next"},
      {R"({"credentials": {"token": "S3CR3T")", R"({"credentials": "<redacted>" "<redacted>")"},
      // Closing marks at the very end stay.
      {R"(x {"password": "x"}, [password="z"] (secret='w') <k password="v">)",
       R"(x {"password": "<redacted>"}, [password="<redacted>"] (secret='<redacted>') <k )"
       R"(password="<redacted>">)"},
  };
  for (const auto& line : elsewhere) {
    const std::string redacted = redact_diagnostic_text(line.in);
    EXPECT_EQ(redacted, line.out) << line.in;
    EXPECT_EQ(redacted.find("S3CR3T"), std::string::npos) << line.in;
  }
}

// Length of a quote mark (escaped or URL-encoded) or of one of `brackets` at `k`, or 0.
std::size_t mark_length(std::string_view text, std::size_t k, std::string_view brackets) {
  if (text.substr(k).starts_with("%22") || text.substr(k).starts_with("%27")) return 3;
  std::size_t e = k;
  while (e < text.size() && text[e] == '\\') ++e;
  if (e < text.size() && (text[e] == '"' || text[e] == '\'')) return e + 1 - k;
  return k < text.size() && brackets.find(text[k]) != brackets.npos ? 1 : 0;
}

// A generated sweep over the ways a value is written: a unique secret split in two around marks
// that could end the value early (quote marks of every kind, escaped quotes, brackets, a colon),
// after every kind of name, separator and quoting, with neighbours before and after on the line.
// After redaction the name and separator stand as written, then at most opening marks, the
// marker, closing marks and what followed the value: no character of the value's two parts.
TEST(RedactDiagnosticText, NoPartOfAValueSurvivesAQuoteOrBracketInsideIt) {
  ScopedHome home("/home/op");
  // What stands before the name: nothing, prose, a JSON string or object, escaped JSON, a quoted
  // command, brackets, a YAML list item, a query string.
  const std::string heads[] = {
      "",        "msg ", R"({"a": ")", R"({"a": 1, )", R"({\"a\": \")", R"(exec: "psql )",
      "[",       "(",    "<x ",        "- ",           "x=1&",          "'",
      "[INFO] ", "\t"};
  // Names bare, quoted as JSON, Python, escaped JSON (once and twice) and URL-encoded.
  const std::string names[] = {
      "password",   "passwd",        "token",      "secret",        "api_key",
      "API-KEY",    "api key",       "apikey",     "DB_PASSWORD",   "client_secret",
      "MyToken",    "Authorization", "SECRET_KEY", "pin",           "Cookie",
      "--password", R"("password")", R"('token')", R"(\"secret\")", R"(\\\"api_key\\\")",
      "%22token%22"};
  const std::string separators[] = {"=",     ":",  " = ", ": ",  ":\t",      "\t=\t",
                                    "=\n  ", "=>", "%3D", "%3A", R"(\u003d)"};
  // Opening marks of the value (quote marks of every kind, YAML's and Python's triple and empty
  // quotes, brackets), marks between its two parts, closing marks after it.
  const std::string openings[] = {"",    "\"", "'",   R"(\")", R"(\\\")", "%22", "''", R"("")",
                                  "'''", "[",  "[\"", "['",    "{",       "{\"", "(",  "<"};
  const std::string marks[] = {"\"", "'", R"(\")", R"(\\\")", "%22", "%27", "''", R"("")",
                               "]",  "}", ")",     ">",       ":",   "=",   "\\", "`"};
  const std::string closings[] = {"",  "\"", "'",     R"(\")",  "%22", "]",   "}",
                                  ")", ">",  R"("})", R"("]})", "')",  "'''", R"(\\\")"};
  const std::string tails[] = {
      "",           " next", ", n=1", "; x", "\r\n", "\nsecond line", R"(", "n": 1})",
      R"(,"b":2})", " }",    " ]"};
  // Characters that a strong password holds, none of them a break, and no letter that a name or
  // the text around the value holds: a piece of four found after redaction is one of the secret.
  const std::string alphabet = "CFGHJLNQUVXZbfjv23456789#$&*+?@^~/.-_!";
  std::mt19937 random(92'106);
  const auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
  const auto part = [&] {
    std::string out = "Q";
    for (int k = 0; k < 7; ++k) out += alphabet[random() % alphabet.size()];
    return out;
  };
  constexpr std::string_view kMarker = "<redacted>";
  for (int n = 0; n < 20'000; ++n) {
    const std::string head = pick(heads);
    const std::string name = pick(names);
    const std::string separator = pick(separators);
    const std::string first = part();
    const std::string second = part();
    std::string value = pick(openings) + first;
    for (int k = 0, count = 1 + static_cast<int>(random() % 3); k < count; ++k)
      value += pick(marks);
    value += second + pick(closings);
    const std::string tail = pick(tails);
    const std::string line = head + name + separator + value + tail;
    const std::string redacted = redact_diagnostic_text(line);
    SCOPED_TRACE(line + "  ->  " + redacted);
    for (const std::string& piece : {first, second})
      for (std::size_t k = 0; k + 4 <= piece.size(); ++k)
        ASSERT_EQ(redacted.find(piece.substr(k, 4)), std::string::npos);
    const std::string lead = head + name + separator;
    ASSERT_TRUE(redacted.starts_with(lead));
    const std::size_t marker = redacted.find(kMarker, lead.size());
    ASSERT_NE(marker, std::string::npos);
    for (std::size_t k = lead.size(); k < marker;) {
      const std::size_t length = mark_length(redacted, k, "[{(<");
      ASSERT_GT(length, 0u);
      k += length;
    }
    // Closing marks, then what followed the value (or less, where more was hidden).
    std::size_t rest = marker + kMarker.size();
    while (!std::string_view(tail).ends_with(std::string_view(redacted).substr(rest))) {
      const std::size_t length = mark_length(redacted, rest, ")]}>");
      ASSERT_GT(length, 0u);
      rest += length;
    }
  }
}

// The lines that showed a credential after the readings of a value ended it early: at a backslash
// and "n", "r" or "t" after a quote mark or bracket, at a name and separator that end the value's
// word, or where an earlier hidden part took the name of the next assignment. Each value is hidden
// up to its white space, comma or semicolon, and nothing after it.
TEST(RedactDiagnosticText, EveryAssignedValueIsHiddenToItsEnd) {
  ScopedHome home("/home/op");
  const struct {
    std::string in, out;
  } lines[] = {
      {R"(client_secret=Q9F/z"}Xj{\tj^=<>4[ next=1)", "client_secret=<redacted> next=1"},
      {R"(passwd=QM"}KR}Bp9\r}:?"H%pG)", "passwd=<redacted>"},
      {R"(password="ab"\tWinTailSecret1 next)", R"(password="<redacted>" next)"},
      {R"(token=[ab]\nWinTailSecret2 next)", "token=[<redacted> next"},
      {R"(password=C:\temp"]\new\SECRETTAIL8)", "password=<redacted>"},
      {R"(X-Api-Key: "k"\nSECRETHDR5)", R"(X-Api-Key: "<redacted>")"},
      {"token=QmFzZTY0Zm9v+key= user=ann", "token=<redacted> user=ann"},
      {"password=Q7x#Rmtoken: next", "password=<redacted> next"},
      {"Private-Lines: 2\nAAAAgQC3xyz\napi_key: QputtyTailSecret1",
       "Private-Lines: 2\n<redacted>\napi_key: <redacted>"},
      {R"(password="a b"token= QgluedTailSecret3)", R"(password="<redacted>" <redacted>)"},
      // A keyword as a URL's user name: its value runs on through the user information, host
      // and path. A comma or semicolon inside the user information still ends the value before
      // it, so the assignment after it is one of its own.
      {"git clone https://token:p@ss@host/r.git done", "git clone https://<redacted> done"},
      {"db=postgres://api_key:S3cr@t!@db:5432/app", "db=postgres://<redacted>"},
      {"remote=https://x-access-token:5Y_R@1IHWQe-apH@github.com/o/r.git",
       "remote=https://<redacted>"},
      {R"({"url": "https:\/\/token:p@ss@host\/r.git"})", R"({"url": "https:\/\/<redacted>"})"},
      {"token=https://ann,x@h/password= Qsecret9 end",
       "token=<redacted>@h/password= <redacted> end"},
      {"token=https://ann;x@h/password=\nQsecret9 end",
       "token=<redacted>@h/password=\n<redacted> end"},
  };
  for (const auto& line : lines) EXPECT_EQ(redact_diagnostic_text(line.in), line.out) << line.in;
}

// A private folder in another spelling, or as the real path behind a linked one, that holds a
// keyword: the assignment the keyword starts is still found, as it is in the text the plain
// replacement of the folders gives.
TEST(RedactDiagnosticText, AFolderThatHoldsAKeywordLeavesItsAssignment) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real" / "token");
  std::filesystem::create_directory_symlink(dir / "real" / "token", dir / "op-link");
  const std::string real = (dir / "real" / "token").string();
  ScopedHome home((dir / "op-link").string());
  const struct {
    std::string in, out;
  } lines[] = {
      {"x /srv/./token=abc y", "x %PRIVATE_PATH%=<redacted> y"},
      {R"(x \/srv\/token: abc y)", "x %PRIVATE_PATH%: <redacted> y"},
      {"x " + real + "=abc y", "x %PRIVATE_PATH%=<redacted> y"},
      {"x " + real + "/a.yaml y", "x %PRIVATE_PATH%/a.yaml y"},
      // A value that starts with a folder is written as a value.
      {"password=/srv/./token/pw.txt y", "password=<redacted> y"},
  };
  for (const auto& line : lines)
    EXPECT_EQ(redact_diagnostic_text(line.in, {"/srv/token"}), line.out) << line.in;
}

// The real path behind a linked home folder that holds the link's own path, as a folder mounted
// elsewhere does ("/mnt/home/op" behind "/home/op"): hidden whole, not as its head and the marker.
TEST(RedactDiagnosticText, ARealPathThatHoldsTheLinkedPathIsHiddenWhole) {
  TempDir dir;
  const std::string link = (dir / "op").string();
  const std::filesystem::path real = dir.path().string() + "/mnt" + link;
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, link);
  ScopedHome home(link);
  EXPECT_EQ(redact_diagnostic_text("open " + real.string() + "/a.yaml and " + link + "/b"),
            "open %PRIVATE_PATH%/a.yaml and %PRIVATE_PATH%/b");
}

// The values of credential assignments as the rule defines them, read literally: a keyword
// ("authorization", "password", "passwd", "token", "secret", "api" and "key" joined directly or by
// "_", "-" or a blank; any letter case, also inside longer words), white space, ":" or "=", white
// space, then the characters up to the next white space, comma or semicolon. Each search goes on
// after the value found last. [begin, end) of each value.
std::vector<std::pair<std::size_t, std::size_t>> assigned_values(std::string_view text) {
  const auto space = [&](std::size_t k) {
    return k < text.size() ? support::space_length_at(text, k) : std::size_t{0};
  };
  const auto keyword_at = [&](std::size_t k) -> std::size_t {
    for (std::string_view word : {"authorization", "password", "passwd", "token", "secret",
                                  "apikey", "api_key", "api-key", "api key"}) {
      if (k + word.size() > text.size()) continue;
      std::size_t n = 0;
      while (n < word.size() && std::tolower(static_cast<unsigned char>(text[k + n])) == word[n])
        ++n;
      if (n == word.size()) return n;
    }
    return 0;
  };
  std::vector<std::pair<std::size_t, std::size_t>> values;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t k = i + keyword_at(i);
    if (k > i)
      while (space(k) > 0) k += space(k);
    if (k == i || k == text.size() || (text[k] != ':' && text[k] != '=')) {
      ++i;
      continue;
    }
    std::size_t begin = k + 1;
    while (space(begin) > 0) begin += space(begin);
    std::size_t end = begin;
    while (end < text.size() && text[end] != ',' && text[end] != ';' && space(end) == 0) ++end;
    if (end == begin) {
      ++i;
      continue;
    }
    values.emplace_back(begin, end);
    i = end;
  }
  return values;
}

// Which characters of `text` no redaction may show: every character of an assigned value but the
// quote marks and brackets that open it (and the ">" of "=>"), and those that close it with nothing
// else of the value after them, which may belong to the text around the value ('"x"}').
std::vector<bool> characters_to_hide(std::string_view text) {
  std::vector<bool> hide(text.size());
  for (auto [begin, end] : assigned_values(text)) {
    if (text[begin] == '>' && text[begin - 1] == '=') ++begin;
    for (std::size_t n; begin < end && (n = mark_length(text, begin, "[{(<")) > 0;) begin += n;
    std::size_t last = begin;
    for (std::size_t k = begin; k < end;) {
      if (const std::size_t n = mark_length(text, k, ")]}>"); n > 0 && k + n <= end) {
        k += n;
      } else {
        last = ++k;
      }
    }
    std::fill(hide.begin() + static_cast<std::ptrdiff_t>(begin),
              hide.begin() + static_cast<std::ptrdiff_t>(last), true);
  }
  return hide;
}

// Whether `redacted` reads as `text` with parts of it each written as the marker, bare or between
// two equal quote marks (as a JSON value that was no string is written), where no character that
// `hide` names is copied. The copied pieces are placed as early as they fit, which leaves the most
// room for the pieces after them.
bool shows_nothing_hidden(std::string_view text, std::string_view redacted,
                          const std::vector<bool>& hide) {
  constexpr std::string_view kMarker = "<redacted>";
  constexpr std::size_t npos = std::string_view::npos;
  std::vector<std::size_t> hidden_before(text.size() + 1);
  for (std::size_t k = 0; k < text.size(); ++k) hidden_before[k + 1] = hidden_before[k] + hide[k];
  const auto copied_at = [&](std::string_view copy, std::size_t at) {
    return at + copy.size() <= text.size() && text.substr(at, copy.size()) == copy &&
           hidden_before[at + copy.size()] == hidden_before[at];
  };
  // The least end of `copy` placed at or after `from`, or npos.
  const auto earliest_end = [&](std::string_view copy, std::size_t from) {
    for (std::size_t at = text.find(copy, from); at != npos; at = text.find(copy, at + 1))
      if (copied_at(copy, at)) return at + copy.size();
    return npos;
  };
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t at = redacted.find(kMarker, from);
    pieces.push_back(redacted.substr(from, at == npos ? npos : at - from));
    if (at == npos) break;
    from = at + kMarker.size();
  }
  if (pieces.size() == 1) return redacted == text && hidden_before.back() == 0;
  // The lengths of the quote marks that the marker between two pieces may stand in.
  const auto forms = [](std::string_view before, std::string_view after) {
    std::vector<std::size_t> lengths{0};
    if (!before.empty() && (before.back() == '"' || before.back() == '\'')) {
      for (std::size_t n = 1; n <= before.size(); ++n) {
        if (after.starts_with(before.substr(before.size() - n))) lengths.push_back(n);
        if (n == before.size() || before[before.size() - n - 1] != '\\') break;
      }
    }
    for (std::string_view quote : {"%22", "%27"})
      if (before.ends_with(quote) && after.starts_with(quote)) lengths.push_back(3);
    return lengths;
  };
  // ends[c]: the least end of the copied piece before the current marker when that marker stands
  // in the quote marks of length lengths[c].
  std::vector<std::size_t> lengths = forms(pieces[0], pieces[1]);
  std::vector<std::size_t> ends;
  for (std::size_t q : lengths) {
    const std::string_view copy =
        pieces[0].substr(0, pieces[0].size() - std::min(q, pieces[0].size()));
    ends.push_back(q <= pieces[0].size() && copied_at(copy, 0) ? copy.size() : npos);
  }
  for (std::size_t m = 1; m + 1 < pieces.size(); ++m) {
    const std::vector<std::size_t> next_lengths = forms(pieces[m], pieces[m + 1]);
    std::vector<std::size_t> next_ends(next_lengths.size(), npos);
    for (std::size_t c = 0; c < lengths.size(); ++c) {
      if (ends[c] == npos) continue;
      for (std::size_t d = 0; d < next_lengths.size(); ++d) {
        if (lengths[c] + next_lengths[d] > pieces[m].size()) continue;
        const std::string_view copy =
            pieces[m].substr(lengths[c], pieces[m].size() - lengths[c] - next_lengths[d]);
        next_ends[d] = std::min(next_ends[d], earliest_end(copy, ends[c] + 1));
      }
    }
    lengths = next_lengths;
    ends = next_ends;
  }
  const std::string_view last = pieces.back();
  for (std::size_t c = 0; c < lengths.size(); ++c) {
    if (ends[c] == npos || lengths[c] > last.size()) continue;
    const std::string_view copy = last.substr(lengths[c]);
    if (copy.size() <= text.size() && text.size() - copy.size() > ends[c] &&
        copied_at(copy, text.size() - copy.size()))
      return true;
  }
  return false;
}

// A line built from pieces, some of them secret, and each layer of escaping it went through: a
// JSON string (non-ASCII as "\uXXXX", as Python's json.dumps writes it), a JSON string with its
// slashes escaped, Python's repr of a string, a URL's percent-encoding. Every layer encodes
// character by character, so the secret pieces are found again in the line.
struct Piece {
  std::string text;
  bool secret = false;
};
using Pieces = std::vector<Piece>;
using Encoder = std::function<std::string(std::string_view)>;

std::string as_json_string(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += text[k];
    } else if (c < 0x80) {
      out += text[k];
    } else {
      // The two- and three-byte characters the generators use.
      const std::size_t length = c >= 0xE0 ? 3 : 2;
      unsigned code = c & (length == 3 ? 0x0F : 0x1F);
      for (std::size_t n = 1; n < length; ++n)
        code = (code << 6) | (static_cast<unsigned char>(text[k + n]) & 0x3F);
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", code);
      out += escape;
      k += length - 1;
    }
  }
  return out;
}

std::string with_escaped_slashes(std::string_view text) {
  std::string out;
  for (char c : as_json_string(text)) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

std::string percent_encoded(std::string_view text, std::string_view safe = "") {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~").find(c) != std::string_view::npos ||
        safe.find(c) != std::string_view::npos) {
      out += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", u);
      out += escape;
    }
  }
  return out;
}

// Python's repr of a string holding `text` quotes it with "'" unless only "'" is in it.
char python_quote(std::string_view text) {
  return text.find('\'') != text.npos && text.find('"') == text.npos ? '"' : '\'';
}

Encoder python_string(char quote) {
  return [quote](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == quote) out += '\\';
      out += c;
    }
    return out;
  };
}

std::string joined(const Pieces& pieces) {
  std::string out;
  for (const Piece& piece : pieces) out += piece.text;
  return out;
}

std::string as_written(std::string_view text) { return std::string(text); }

// The pieces escaped by one more layer, between `before` and `after`.
Pieces wrapped(const Pieces& inner, const Encoder& encode, const std::string& before,
               const std::string& after) {
  Pieces out{{before}};
  for (const Piece& piece : inner) out.push_back({encode(piece.text), piece.secret});
  out.push_back({after});
  return out;
}

// The pieces inside a Python string's repr, between `before` and `after`.
Pieces python_wrapped(const Pieces& inner, const std::string& before, const std::string& after) {
  const char quote = python_quote(joined(inner));
  return wrapped(inner, python_string(quote), before + quote, quote + after);
}

// Generated lines, each with one or more assignments: the shapes that showed a credential, random
// strong passwords of every printable character (backslash, "n", "r" and "t" among them), secrets
// of 64 KiB in one word, and passwords holding raw "@", "," or ";" in the user information of a URL
// whose user name is the keyword, after names of every spelling and separators of every width. No
// character of a value as the rule reads it shows after redaction, and the name and separator of a
// value stay, but for a URL's user name, which goes with its user information. Then lines built
// whole with a secret in them: the user information of URLs whose passwords hold quote marks raw,
// escaped or percent-encoded, non-ASCII letters and backslashes, written plain, quoted, in JSON
// (slashes escaped or not, once or twice) or percent-encoded; and quoted JSON values of random
// printable passwords, blanks and quote marks among them, in JSON logged inside a JSON string once
// or twice and in Python's repr of it. No character of the secret shows.
TEST(RedactDiagnosticText, NoCharacterOfAnAssignedValueShows) {
  ScopedHome home(kHome);
  std::mt19937 random(5'242'880);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto pick = [&](const auto& list) { return list[below(std::size(list))]; };
  std::string printable;
  for (char c = '!'; c <= '~'; ++c) printable += c;
  // A secret of one word: a comma or semicolon would end its value.
  std::string unbroken = printable;
  std::erase_if(unbroken, [](char c) { return c == ',' || c == ';'; });
  const auto word = [&](std::string_view alphabet, std::size_t length) {
    std::string out;
    for (std::size_t k = 0; k < length; ++k) out += alphabet[below(alphabet.size())];
    return out;
  };
  const auto part = [&] { return "Q" + word("CFGHJLNQUVXZbfjv23456789", 7); };
  const std::string heads[] = {"",
                               "msg ",
                               "[INFO] ",
                               R"({"a": ")",
                               R"(exec: "psql )",
                               "(",
                               "[",
                               "<x ",
                               "- ",
                               "x=1&",
                               "'",
                               "\t",
                               "2026-03-04 05:06:07.089 | INFO     | pid=7 | MainThread | x | ",
                               "git clone https://",
                               R"({"url": "https:\/\/)"};
  // Before a name that is a URL's user name.
  const std::string schemes[] = {"https://",       "git clone https://",
                                 "db=postgres://", "remote=https://x-",
                                 "ssh://",         R"({"url": "https:\/\/)"};
  const std::string keywords[] = {"password", "passwd",  "token",  "secret",       "api_key",
                                  "api-key",  "api key", "apikey", "authorization"};
  const std::string name_heads[] = {"", "", "db_", "client_", "X-", "My", "proxy-", "--"};
  const std::string before_separator[] = {"", "", " ", "\t", "  ", "\n"};
  const std::string after_separator[] = {"", "", " ", "\t", "\n  ", "\u00A0"};
  const std::string tails[] = {
      "", " next", ", n=1", "; x", "\r\n", "\nsecond line", R"(", "n": 1})", " }", "\t|"};
  // The shapes that showed a credential, each "%" a part of it.
  const std::string shapes[] = {
      R"(%"}%{\t%)", R"(%"}%}\r}:?"%)", R"("%"\t%)", R"([%]\n%)", R"(C:\temp"]\new\%)", R"("%"\n%)",
      "%+key=", "%token:", R"("% %"token= %)", R"(%"]token: %)", R"('%'\r\n%)", R"({%}\t%)",
      // A URL as the value, with a comma, a semicolon or raw "@" in its user information.
      "https://%,%@%/password= %", "https://%;%@%/secret:\n%", "ssh://%:%@%@%/token=%"};
  const auto shaped = [&] {
    std::string out;
    for (char c : pick(shapes)) out += c == '%' ? part() : std::string(1, c);
    return out;
  };
  // The rest of a URL's user information after the user name and ":", then the host and path:
  // a password with raw "@", "," or ";" in it.
  const std::string hosts[] = {"host", "db:5432", "github.com", "10.0.0.7", "h"};
  const std::string paths[] = {"", "/r.git", "/o/r.git?x=1", R"(\/r.git)", "%2Fx"};
  const auto user_info = [&] {
    std::string out = part();
    for (std::size_t k = 1 + below(3); k > 0; --k)
      out += std::string(1, "@@,;:"[below(5)]) + part();
    return out + "@" + pick(hosts) + pick(paths);
  };
  // Letters outside ASCII, which JSON may escape ("\u00e4").
  const std::string foreign[] = {"\u00e4", "\u00f6", "\u00e9", "\u4e2d"};
  const auto secret_word = [&](std::string_view alphabet) {
    std::string out;
    for (std::size_t k = 12 + below(13); k > 0; --k)
      out += below(16) == 0 ? pick(foreign) : std::string(1, alphabet[below(alphabet.size())]);
    return out;
  };
  // What a URL's password holds besides: characters a URL reader takes raw (white space, "/",
  // "?", "#", "<" and ">" end the authority), or anything, percent-encoded. Quote marks, raw,
  // escaped or percent-encoded, and backslashes stand among them.
  std::string raw_in_url = printable;
  std::erase_if(raw_in_url,
                [](char c) { return std::string_view("/?#<>").find(c) != std::string_view::npos; });
  const std::string safe_sets[] = {"", "'", "!*'()", "$&+,;="};
  const std::string quote_marks[] = {"\"", "'", "%22", "%27", "\\", "\\\\", "\"@", "'@", "\\\""};
  const auto url_password = [&] {
    switch (below(3)) {
      case 0:
        return secret_word(raw_in_url);
      case 1:
        return percent_encoded(secret_word(printable + " "), pick(safe_sets));
      default:
        return part() + pick(quote_marks) + secret_word(raw_in_url) + pick(quote_marks) + part();
    }
  };
  const std::string url_users[] = {"ann", "app", "x-access-token", "ann.lee"};
  const std::string url_schemes[] = {"https", "http", "git+ssh", "postgres", "redis"};
  const std::string url_paths[] = {"", "/r.git", "/o/r.git?x=1", "?q=1", "#f"};
  const std::function<Pieces(const Pieces&)> url_contexts[] = {
      [](const Pieces& p) { return wrapped(p, as_written, "git clone ", " done"); },
      [](const Pieces& p) { return wrapped(p, as_written, "DATABASE_URL=", ""); },
      [](const Pieces& p) { return python_wrapped(p, "remote ", " set"); },
      [](const Pieces& p) { return wrapped(p, as_written, "<a href=\"", "\">"); },
      [](const Pieces& p) { return wrapped(p, as_json_string, R"({"url": ")", R"(", "n": 1})"); },
      [](const Pieces& p) { return wrapped(p, with_escaped_slashes, R"({"url":")", R"("})"); },
      [](const Pieces& p) {
        return wrapped(wrapped(p, as_json_string, R"(cfg {"url": ")", R"("})"), as_json_string,
                       R"({"msg": ")", R"("})");
      },
      [](const Pieces& p) {
        return wrapped(wrapped(p, with_escaped_slashes, R"({"u":")", R"("})"), with_escaped_slashes,
                       R"({"m":")", R"("})");
      },
      [](const Pieces& p) { return python_wrapped(p, "{'url': ", "}"); },
      [](const Pieces& p) {
        return wrapped(
            p, [](std::string_view t) { return percent_encoded(t); }, "next=", "&x=1");
      },
  };
  const auto url_line = [&] {
    const Pieces url = {{pick(url_schemes) + "://"},
                        {pick(url_users) + ":" + url_password(), true},
                        {"@" + pick(hosts) + pick(url_paths)}};
    const auto& context = pick(url_contexts);
    return context(url);
  };
  // A JSON body with a password of any printable character, logged at some depth.
  const std::string json_keys[] = {"password", "client_secret", "token",
                                   "api_key",  "passwd",        "secret"};
  const std::function<Pieces(const Pieces&)> json_contexts[] = {
      [](const Pieces& p) { return p; },
      [](const Pieces& p) {
        return wrapped(p, as_json_string, R"({"level": "INFO", "msg": "POST /login body=)",
                       R"("})");
      },
      [](const Pieces& p) { return wrapped(p, as_json_string, "request body: ", ""); },
      [](const Pieces& p) {
        return wrapped(wrapped(p, as_json_string, R"({"msg": "POST /login body=)", R"("})"),
                       as_json_string, R"({"log": "x )", R"("})");
      },
      [](const Pieces& p) { return python_wrapped(p, "{'body': ", "}"); },
      [](const Pieces& p) {
        return python_wrapped(wrapped(p, as_json_string, R"({"msg": "body=)", R"("})"),
                              "{'m': ", "}");
      },
  };
  const std::string escapes[] = {"\"", "\\", "\\\""};
  const auto json_line = [&] {
    std::string password = secret_word(printable + " ");
    // Most random passwords hold no quote mark or backslash: one goes into half of them.
    if (below(2) == 0) password.insert(below(password.size() + 1), pick(escapes));
    const Pieces body = {{R"({"user": "ann", ")" + pick(json_keys) + R"(": ")"},
                         {as_json_string(password), true},
                         {R"(", "n": 1})"}};
    return pick(json_contexts)(body);
  };
  struct Kind {
    std::string name;
    int count;
    std::function<std::string()> value;
    bool user_name = false;              // the name is a URL's user name and ":" follows it at once
    std::function<Pieces()> whole = {};  // builds the line whole instead
  };
  const Kind kinds[] = {
      {"shape that showed a credential", 20'000, shaped},
      {"strong password", 60'000, [&] { return word(printable, 11 + below(25)); }},
      {"secret of 64 KiB", 8, [&] { return word(unbroken, 64 * 1024); }},
      {"URL user information", 20'000, user_info, true},
      {"URL user information holding quote marks", 30'000, {}, false, url_line},
      {"JSON password logged inside a JSON or Python string", 30'000, {}, false, json_line},
  };
  for (const Kind& kind : kinds) {
    int leaks = 0;
    int lost_names = 0;
    std::string examples;
    for (int n = 0; n < kind.count && kind.whole; ++n) {
      const Pieces pieces = kind.whole();
      const std::string line = joined(pieces);
      std::vector<bool> hide = characters_to_hide(line);
      std::size_t at = 0;
      for (const Piece& piece : pieces) {
        if (piece.secret)
          std::fill_n(hide.begin() + static_cast<std::ptrdiff_t>(at), piece.text.size(), true);
        at += piece.text.size();
      }
      const std::string redacted = redact_diagnostic_text(line);
      const bool leak = !shows_nothing_hidden(line, redacted, hide);
      leaks += leak;
      if (leak && examples.size() < 2'000)
        examples += "\n  " + line.substr(0, 200) + "  ->  " + redacted.substr(0, 200);
    }
    for (int n = 0; n < kind.count && !kind.whole; ++n) {
      std::string name = pick(name_heads) + pick(keywords);
      for (char& c : name)
        if (random() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string head = kind.user_name ? pick(schemes) : pick(heads);
      const std::string lead =
          head + name +
          (kind.user_name
               ? ":"
               : pick(before_separator) + (random() % 2 ? ":" : "=") + pick(after_separator));
      const std::string line = lead + kind.value() + pick(tails);
      const std::string redacted = redact_diagnostic_text(line);
      const bool leak = !shows_nothing_hidden(line, redacted, characters_to_hide(line));
      // Where the value begins with a comma or semicolon, the rule finds none after this name.
      const auto values = assigned_values(line);
      const bool assigned = !values.empty() && values.front().first == lead.size();
      const bool in_url = head.find(":/") != head.npos || head.find(R"(:\/)") != head.npos;
      const bool lost_name = assigned && !in_url && !redacted.starts_with(lead);
      leaks += leak;
      lost_names += lost_name;
      if ((leak || lost_name) && examples.size() < 2'000)
        examples += "\n  " + line.substr(0, 200) + "  ->  " + redacted.substr(0, 200);
    }
    EXPECT_EQ(leaks, 0) << kind.name << examples;
    EXPECT_EQ(lost_names, 0) << kind.name << examples;
  }
}

// The body of a private key is hidden whatever stands before its BEGIN line, in PEM's armour and
// in SSH2's, and so are a PuTTY key's private lines; the lines that name the key stay.
TEST(RedactDiagnosticText, PrivateKeyBodiesWhateverPrecedesThem) {
  ScopedHome home("/home/op");
  const std::string rsa_body = "MIIEowIBAAKCAQEAS3CR3T\nS3CR3TA+/b==\n";
  const struct {
    std::string in, out;
  } cases[] = {
      {"private_key: -----BEGIN RSA PRIVATE KEY-----\n" + rsa_body +
           "-----END RSA PRIVATE KEY-----\nnext",
       "private_key: -----BEGIN RSA PRIVATE KEY-----\n<redacted>\n-----END RSA PRIVATE "
       "KEY-----\nnext"},
      {"key=-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIS3CR3T\n-----END EC PRIVATE KEY-----",
       "key=-----BEGIN EC PRIVATE KEY-----\n<redacted>\n-----END EC PRIVATE KEY-----"},
      // The assignment's value runs to the blank in the BEGIN line.
      {"secret=\"-----BEGIN PRIVATE KEY-----\nMIIEvS3CR3T\n-----END PRIVATE KEY-----\" next",
       "secret=\"<redacted> PRIVATE KEY-----\n<redacted>\n-----END PRIVATE KEY-----\" next"},
      {"password=\"see -----BEGIN EC PRIVATE KEY-----\nMHcS3CR3T\n-----END EC PRIVATE KEY-----\"",
       "password=\"<redacted> -----BEGIN EC PRIVATE KEY-----\n<redacted>\n-----END EC PRIVATE "
       "KEY-----\""},
      // Written whole inside a quoted value, the value goes as before.
      {R"({"private_key": "-----BEGIN RSA PRIVATE KEY-----\nMIIES3CR3T\n-----END RSA )"
       R"(PRIVATE KEY-----\n", "n": 1})",
       R"({"private_key": "<redacted>", "n": 1})"},
      // SSH2's armour: headers, one quoted and continued on the next line, then the body.
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nSubject: ann\nComment: \"2048-bit rsa, "
       "ann@lab, Mon Jan 15 \\\n08:31:24 2001\"\nP2/56wAAAi4AAAA3S3CR3T\nAAAAS3CR3T==\n---- END "
       "SSH2 ENCRYPTED PRIVATE KEY ----\nnext",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n<redacted>\n---- END SSH2 ENCRYPTED PRIVATE "
       "KEY ----\nnext"},
      {R"({"k": "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"2048-bit rsa, ann@lab\")"
       R"(\nP2/56wS3CR3T\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n", "n": 1})",
       R"({"k": "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n<redacted>\n---- END SSH2 )"
       R"(ENCRYPTED PRIVATE KEY ----\n", "n": 1})"},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ---- P2/56wS3CR3T ---- END SSH2 ENCRYPTED PRIVATE "
       "KEY ----",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ---- <redacted> ---- END SSH2 ENCRYPTED PRIVATE KEY "
       "----"},
      // PuTTY keys: the public lines and the headers stay.
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: ed25519-key\nPublic-Lines: "
       "2\nAAAAC3NzaC1lZDI1\nNTE5AAAAIOpub\nPrivate-Lines: 2\nAAAAIS3CR3T\nS3CR3Tb==\n"
       "Private-MAC: 6f5e4d3c\nnext",
       "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: ed25519-key\nPublic-Lines: "
       "2\nAAAAC3NzaC1lZDI1\nNTE5AAAAIOpub\nPrivate-Lines: 2\n<redacted>\nPrivate-MAC: "
       "6f5e4d3c\nnext"},
      {R"({"ppk": "Private-Lines: 1\r\nAAAAS3CR3T\r\nPrivate-MAC: 1a\r\n", "n": 1})",
       R"({"ppk": "Private-Lines: 1\r\n<redacted>\r\nPrivate-MAC: 1a\r\n", "n": 1})"},
      // A text that starts inside a body, as a log's tail does when its cut fell there, also in
      // the BEGIN line or in JSON.
      {rsa_body + "-----END RSA PRIVATE KEY-----\nnext",
       "<redacted>\n-----END RSA PRIVATE KEY-----\nnext"},
      {"SA PRIVATE KEY-----\n" + rsa_body + "-----END RSA PRIVATE KEY-----\nnext",
       "<redacted>\n-----END RSA PRIVATE KEY-----\nnext"},
      {R"(CAQEAS3CR3T\nS3CR3T==\n-----END RSA PRIVATE KEY-----\n", "n": 1})",
       R"(<redacted>\n-----END RSA PRIVATE KEY-----\n", "n": 1})"},
      {"AAAAS3CR3T\nP2/56wS3CR3T\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\nnext",
       "<redacted>\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\nnext"},
      {"AAAAS3CR3T\nPrivate-MAC: 6f5e\nnext", "<redacted>\nPrivate-MAC: 6f5e\nnext"},
      // Nothing private: these stay.
      {"Status: ok\nMIIBIjANBg\n-----END PUBLIC KEY-----\nnext",
       "Status: ok\nMIIBIjANBg\n-----END PUBLIC KEY-----\nnext"},
      {"Public-Lines: 1\nAAAAC3NzaC1lZDI1\nnext", "Public-Lines: 1\nAAAAC3NzaC1lZDI1\nnext"},
  };
  for (const auto& c : cases) {
    const std::string redacted = redact_diagnostic_text(c.in);
    EXPECT_EQ(redacted, c.out) << c.in;
    EXPECT_EQ(redacted.find("S3CR3T"), std::string::npos) << c.in;
  }
}

TEST(RedactDiagnosticText, SpellingsOfOtherFoldersStay) {
  ScopedHome home(kHome);
  const struct {
    std::string in, out;
  } cases[] = {
      {"/home/./Mira/x file:///home/Mira%20Q/x %2Fhome%2Fother",
       "/home/./Mira/x file:///home/Mira%20Q/x %2Fhome%2Fother"},
      // A path that leaves the folder again names another one.
      {"/home/Mira Quell/../guest/x /home/./Mira Quell/../guest",
       "%PRIVATE_PATH%/../guest/x %PRIVATE_PATH%/../guest"},
      {R"(a\/home\/guest\/..\/..\/x b)", R"(a\/home\/guest\/..\/..\/x b)"},
      {"/home/Mira Quelle/x /home/./Mira Quelle/x", "%PRIVATE_PATH%e/x %PRIVATE_PATH%e/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diagnostic_text(c.in, {kProject}), c.out) << c.in;
}

// A private folder whose name holds a quote mark, in the spellings that escape it: JSON (once or
// twice, slashes escaped or not) and a shell.
TEST(RedactDiagnosticText, AFolderNameHoldingAQuoteMark) {
  ScopedHome home("/home/op");
  const std::string project = R"(/home/op/my "lab")";
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"path": "/home/op/my \"lab\"/a.yaml"})", R"({"path": "%PRIVATE_PATH%/a.yaml"})"},
      {R"({"path": "\/home\/op\/my \"lab\"\/a.yaml"})", R"({"path": "%PRIVATE_PATH%\/a.yaml"})"},
      {R"({"m": "{\"path\": \"\\\/home\\\/op\\\/my \\\"lab\\\"\\\/a.yaml\"}"})",
       R"({"m": "{\"path\": \"%PRIVATE_PATH%\\\/a.yaml\"}"})"},
      {R"(open /home/op/my\ \"lab\"/a.yaml)", "open %PRIVATE_PATH%/a.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diagnostic_text(c.in, {project}), c.out) << c.in;
}

TEST(RedactDiagnosticText, WindowsFolderSpellings) {
  ScopedHome home("C:\\Users\\Mira Quell");
  const struct {
    std::string in, out;
  } cases[] = {
      {"open file:///C:/Users/Mira%20Quell/x.txt now", "open file:///%PRIVATE_PATH%/x.txt now"},
      {"open file:///C%3A/Users/Mira%20Quell/x.txt now", "open file:///%PRIVATE_PATH%/x.txt now"},
      {R"(open {"p": "C:\\Users\\Mira Quell\\x.txt"} now)",
       R"(open {"p": "%PRIVATE_PATH%\\x.txt"} now)"},
      {R"(open C:\Users\.\Mira Quell\x.txt now)", R"(open %PRIVATE_PATH%\x.txt now)"},
      {R"(open C:\Users\guest\..\Mira Quell\x.txt now)", R"(open %PRIVATE_PATH%\x.txt now)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diagnostic_text(c.in), c.out) << c.in;
}

// JSON that parsed before redaction parses after it, keeps its keys, and has lost the secret.
// Each row: a logged JSON text, all of it after redaction, and a piece of the secret ("": the
// row holds none).
TEST(RedactDiagnosticText, LoggedJsonStaysValid) {
  ScopedHome home(kHome);
  const struct {
    std::string json, redacted, secret;
  } rows[] = {
      // Credentials that are JSON values: objects and lists become a string.
      {R"({"credentials": {"token": "Zq81xQe7", "user": "ann"}, "n": 1})",
       R"({"credentials": "<redacted>", "n": 1})", "Zq81xQe7"},
      {R"({"credentials":{"token":"Zq81xQe7"},"n":1})", R"({"credentials":"<redacted>","n":1})",
       "Zq81xQe7"},
      {R"({"password": ["Zq81xQe7", {"a": "]}"}], "n": 1})",
       R"({"password": "<redacted>", "n": 1})", "Zq81xQe7"},
      {R"({"api_key": {"id": 1, "value": "Zq81xQe7"}, "list": [1, 2]})",
       R"({"api_key": "<redacted>", "list": [1, 2]})", "Zq81xQe7"},
      {R"({"pin": 81726354, "ok": true, "token": null})",
       R"({"pin": "<redacted>", "ok": true, "token": null})", "81726354"},
      {R"({"Cookie": 172162, "msg": 447954})", R"({"Cookie": "<redacted>", "msg": 447954})",
       "172162"},
      {R"({"a":{"b":{"secret":"Zq81xQe7","n":[1,2,{"c":"d"}]}},"e":"f"})",
       R"({"a":{"b":{"secret":"<redacted>","n":[1,2,{"c":"d"}]}},"e":"f"})", "Zq81xQe7"},
      {R"([{"token": ""}, {"password": "", "x": "[\"{"}])",
       R"([{"token": ""}, {"password": "", "x": "[\"{"}])", ""},
      {R"({"h": {"Authorization": "NTLM Zq81xQe7"}})", R"({"h": {"Authorization": "<redacted>"}})",
       "Zq81xQe7"},
      {R"({"aws": "AKIAZQ81XQE7EXAMPLE1", "sig": "Zq81", "key": 42})",
       R"({"aws": "<redacted>", "sig": "<redacted>", "key": "<redacted>"})", "ZQ81XQE7"},
      {R"({"token": "a \"Zq81xQe7\" b", "n": [1, "x]"]})",
       R"({"token": "<redacted>", "n": [1, "x]"]})", "Zq81xQe7"},
      // Pretty-printed over lines.
      {"{\n  \"user\": \"ann\",\n  \"credentials\": {\n    \"token\": \"Zq81xQe7\",\n    "
       "\"refresh\": \"Zq81xQe7\"\n  },\n  \"n\": 1\n}\n",
       "{\n  \"user\": \"ann\",\n  \"credentials\": \"<redacted>\",\n  \"n\": 1\n}\n", "Zq81xQe7"},
      {"{\n  \"headers\": {\n    \"Cookie\": \"sid=Zq81xQe7; theme=dark\",\n    \"Accept\": "
       "\"*/*\"\n  },\n  \"note\": \"Cookie: sid=Zq81xQe7; x=1\"\n}",
       "{\n  \"headers\": {\n    \"Cookie\": \"<redacted>\",\n    \"Accept\": \"*/*\"\n  },\n  "
       "\"note\": \"Cookie: <redacted>\"\n}",
       "Zq81xQe7"},
      // Escaped JSON inside a string.
      {R"({"body": "{\"credentials\": {\"token\": \"Zq81xQe7\"}, \"n\": 1}"})",
       R"({"body": "{\"credentials\": \"<redacted>\", \"n\": 1}"})", "Zq81xQe7"},
      {R"({"a": "[{\"password\": \"Zq81xQe7\"}]", "b": [1, {"c": "]"}]})",
       R"({"a": "[{\"password\": \"<redacted>\"}]", "b": [1, {"c": "]"}]})", "Zq81xQe7"},
      {R"({"body": "{\"msg\": \"Cookie: sid=Zq81xQe7; b=2\", \"n\": 4}"})",
       R"({"body": "{\"msg\": \"Cookie: <redacted>\", \"n\": 4}"})", "Zq81xQe7"},
      // Strings holding assignments, which end with the string.
      {R"({"url": "https://h/x?token=Zq81xQe7", "n": 1})",
       R"({"url": "https://h/x?token=<redacted>", "n": 1})", "Zq81xQe7"},
      {R"({"url": "https://h/x?token\u003dZq81xQe7\u0026n\u003d2", "n": 1})",
       R"({"url": "https://h/x?token\u003d<redacted>", "n": 1})", "Zq81xQe7"},
      {R"({"url": "https://ann:Zq81xQe7@host/x?sig=Zq81xQe7"})",
       R"({"url": "https://<redacted>@host/x?sig=<redacted>"})", "Zq81xQe7"},
      {R"({"path": "\/home\/Mira Quell\/x", "uri": "file:///home/Mira%20Quell/x"})",
       R"({"path": "%PRIVATE_PATH%\/x", "uri": "file://%PRIVATE_PATH%/x"})", "Mira"},
      {R"({"cmd": "login --password Zq81xQe7 --verbose", "Authorization": "Token Zq81xQe7"})",
       R"({"cmd": "login --password <redacted> --verbose", "Authorization": "<redacted>"})",
       "Zq81xQe7"},
      {R"({"a": "password=x\\", "token": "Zq81xQe7"})",
       R"({"a": "password=<redacted>", "token": "<redacted>"})", "Zq81xQe7"},
      {R"({"log": "login ok [user=ann] {token=Zq81xQe7} \"quoted\"", "n": 1})",
       R"({"log": "login ok [user=ann] {token=<redacted> \"quoted\"", "n": 1})", "Zq81xQe7"},
      {R"({"note": "say \"password: Zq81xQe7\" now"})",
       R"({"note": "say \"password: <redacted> now"})", "Zq81xQe7"},
      {R"({"msg": "passwd:\t{\"a\": 1", "n": 2})", R"({"msg": "passwd:<redacted> 1", "n": 2})", ""},
      // Cookies and authorizations.
      {R"({"msg": "Cookie: a=1; b=2", "n": 4})", R"({"msg": "Cookie: <redacted>", "n": 4})", "b=2"},
      {R"({"msg":"Set-Cookie: sid=Zq81xQe7; Path=/; HttpOnly","n":4})",
       R"({"msg":"Set-Cookie: <redacted>","n":4})", "Zq81xQe7"},
      {R"({"msg": "Cookie: a=\"Zq81xQe7\"", "n": 1})", R"({"msg": "Cookie: <redacted>\"", "n": 1})",
       "Zq81xQe7"},
      {R"({"auth": "Bearer token: Zq81xQe7", "jwt": "eyJhbGciOiJub25lIn0.eyJhIjoxfQ.Zq81xQe7"})",
       R"({"auth": "Bearer token: <redacted>", "jwt": "<redacted>"})", "Zq81xQe7"},
      {R"({"msg": "Authorization: Negotiate Zq81xQe7", "n": 1})",
       R"({"msg": "Authorization: <redacted>", "n": 1})", "Zq81xQe7"},
      {R"({"msg": "Authorization: ApiKey Zq81xQe7, retry", "n": 1})",
       R"({"msg": "Authorization: <redacted>, retry", "n": 1})", "Zq81xQe7"},
      {R"({"k": "Proxy-Authorization: Basic Zq81xQe7=", "secret": "x,y"})",
       R"({"k": "Proxy-Authorization: <redacted>", "secret": "<redacted>"})", "Zq81xQe7"},
      // Quote marks and brackets that open inside a string and do not close in it.
      {R"({"msg": "password=[Zq81xQe7", "n": 1})", R"({"msg": "password=[<redacted>", "n": 1})",
       "Zq81xQe7"},
      {R"({"msg": "api key: [1, 2", "n": 3})", R"({"msg": "api key: [<redacted>", "n": 3})",
       "1, 2"},
      {R"({"a": "password: [\"Zq81xQe7\", \"b", "n": 1})",
       R"({"a": "password: [<redacted>", "n": 1})", "Zq81xQe7"},
      {R"(["token=[", "x"])", R"(["token=[", "x"])", ""},
      {R"({"msg": "token=\"Zq81xQe7", "n": 1})", R"({"msg": "token=\"<redacted>", "n": 1})",
       "Zq81xQe7"},
      {R"({"msg": "token=\\\"Zq81xQe7", "n": 1})", R"({"msg": "token=\\\"<redacted>", "n": 1})",
       "Zq81xQe7"},
      {R"({"msg": "token='Zq81xQe7", "n": 1})", R"({"msg": "token='<redacted>", "n": 1})",
       "Zq81xQe7"},
      {R"({"q": "a=1&token=%22Zq81xQe7", "n": 1})", R"({"q": "a=1&token=%22<redacted>", "n": 1})",
       "Zq81xQe7"},
      {R"({"cmd": "--password \"Zq81xQe7", "n": 1})",
       R"({"cmd": "--password \"<redacted>", "n": 1})", "Zq81xQe7"},
      {R"({"k": "a\"token\": \"Zq81xQe7", "n": 1})", R"({"k": "a\"token\": \"<redacted>", "n": 1})",
       "Zq81xQe7"},
      {R"({"msg": "bearer token: \"Zq81xQe7", "n": 1})",
       R"({"msg": "bearer token: \"<redacted>", "n": 1})", "Zq81xQe7"},
      {R"({"a": "password='", "b": "x'"})", R"({"a": "password='", "b": "x'"})", ""},
      {R"({"m": "token=\"Zq81xQe7\\\\\\\\\\\\\\\\\\\\\\\\\" b", "n": 1})",
       R"({"m": "token=\"<redacted>\" b", "n": 1})", "Zq81xQe7"},
      // Parts joined to a quoted value, and an escaped line break after one.
      {R"({"cmd": "psql password=\"ab\"Zq81xQe7 db", "n": 1})",
       R"({"cmd": "psql password=\"<redacted>\" db", "n": 1})", "Zq81xQe7"},
      {R"({"body": "{\"token\": \"ab\"Zq81xQe7}"})", R"({"body": "{\"token\": \"<redacted>\"}"})",
       "Zq81xQe7"},
      {R"({"body": "{\n  \"token\": \"Zq81xQe7\"\n}", "n": 1})",
       R"({"body": "{\n  \"token\": \"<redacted>\"\n}", "n": 1})", "Zq81xQe7"},
      // Empty and doubled quote marks, private keys on one line.
      {R"({"msg": "secret = '''Zq81xQe7'''", "n": 1})",
       R"({"msg": "secret = '<redacted>'", "n": 1})", "Zq81xQe7"},
      {R"({"msg": "password=''Zq81xQe7 next"})", R"({"msg": "password=''<redacted> next"})",
       "Zq81xQe7"},
      {R"({"msg": "password='it''sZq81xQe7' x"})", R"({"msg": "password='<redacted>' x"})",
       "Zq81xQe7"},
      {R"({"msg": "password=\"\" then token=Zq81xQe7"})",
       R"({"msg": "password=\"\" then token=<redacted>"})", "Zq81xQe7"},
      {R"({"pem": "-----BEGIN EC PRIVATE KEY----- MHcZq81xQe7 -----END EC PRIVATE KEY-----"})",
       R"({"pem": "-----BEGIN EC PRIVATE KEY----- <redacted> -----END EC PRIVATE KEY-----"})",
       "Zq81xQe7"},
      {R"({"identity": "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktZq81xQe7\n)"
       R"(-----END OPENSSH PRIVATE KEY-----\n"})",
       R"({"identity": "-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>\n)"
       R"(-----END OPENSSH PRIVATE KEY-----\n"})",
       "Zq81xQe7"},
  };
  auto keys = [](const support::Value& value) {
    std::vector<std::string> out;
    for (const auto& [k, v] : value.as_map()) out.push_back(k.as_text());
    return out;
  };
  for (const auto& row : rows) {
    const support::Value before = support::parse_json(row.json);
    const std::string redacted = redact_diagnostic_text(row.json, {kProject});
    EXPECT_EQ(redacted, row.redacted);
    support::Value after;
    EXPECT_NO_THROW(after = support::parse_json(redacted)) << redacted;
    if (after.is_map()) {
      EXPECT_EQ(keys(after), keys(before)) << redacted;
    }
    if (!row.secret.empty()) {
      EXPECT_EQ(redacted.find(row.secret), std::string::npos) << redacted;
    }
  }
}

// Texts built against the scans, each one long line: a scan that looked ahead to the end of a run
// or of the line from every position would read such a text about as often as it has characters.
TEST(RedactDiagnosticText, EveryScanReadsAHostileTextInProportionToItsLength) {
  ScopedHome home("/home/op");
  const struct {
    std::string head, piece, middle;  // the piece fills the text, the middle stands at a quarter
  } shapes[] = {
      // Runs of backslashes, which a quote mark or an escaped line break could end.
      {"https://", "\\", ""},
      {"token=[", "\\", ""},
      {R"("token": [)", "\\", ""},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: ", "\\", ""},
      {"password=", "\\", ""},
      {"token=", "\\", "\""},
      {"\"token", "\\", "\": {"},
      // Many short lists on one line.
      {"", "token=[a] ", ""},
      // Names inside a value, whose own values run on to the end of the line.
      {"Bearer ", "=token=\"=token", ""},
      {R"("token": \")", R"(token=\"token=\rAKIA)", ""},
      // Many assignments in one JSON string, closed or left open; a cookie in one.
      {R"({"m": ")", "token=a ", "\"}"},
      {R"({"m": ")", "token=a ", ""},
      {R"({"m": "Cookie: )", "\\", "\"}"},
      {R"({"m": ")", R"(Cookie: a\", )", "\"}"},
      {"", "-----BEGIN EC PRIVATE KEY----- abc ", ""},
      // Backslashes joined to a quoted value; words after "token" with a quoted text joined.
      {R"(password="a")", "\\", ""},
      {"", "Token 9f8e7d6c\"a ", ""},
      // Values whose word goes on past a quote mark or bracket, one after another in one word.
      {"", "password=a\"]", ""},
      {"", "token=[a]b", ""},
      {"", R"("password": {x)", ""},
      // The user information of a URL up to its last "@", and URLs whose user is a keyword.
      {"https://", "@", ""},
      {"", "https://token:p@ss@h/", ""},
      // Quote marks that may close a quoted value or the text a URL stands in, each followed by
      // something to read; runs of backslashes before a URL's slashes or its opening quote mark.
      {"password=\"", R"(\\"x)", ""},
      {"password=\"", R"(\\", )", ""},
      {"password=\"", R"(\\"]]]]]])", ""},
      {R"({"a": "https://x)", R"("y",[{)", ""},
      {"'https://", "','", ""},
      {R"({"m": "Cookie: )", R"(\\\"}, )", "\"}"},
      {"", R"(:\\\\\\\/)", ""},
      {"", R"(\\\\\\\"https://a@)", ""},
  };
  constexpr std::size_t kBytes = 64 * 1024;
  constexpr std::uint64_t kStepsPerByte = 16;
  for (const auto& shape : shapes) {
    std::string text = shape.head;
    while (text.size() < kBytes / 4) text += shape.piece;
    text += shape.middle;
    while (text.size() < kBytes) text += shape.piece;
    const std::uint64_t before = redaction_scan_steps();
    const std::string redacted = redact_diagnostic_text(text);
    EXPECT_LE(redaction_scan_steps() - before, kStepsPerByte * text.size())
        << shape.head << shape.piece;
  }
}

class DiagnosticBundle : public ::testing::Test {
 protected:
  DiagnosticBundle() : home_("/home/op") {
    std::filesystem::create_directory(dir_ / "logs");
    state_ = support::Map{{"schema", 1}, {"product", "Quorvel"}, {"注释", "中文"}};
  }
  std::filesystem::path logs() const { return dir_ / "logs"; }

  ScopedHome home_;
  TempDir dir_;
  support::Value state_;
};

TEST_F(DiagnosticBundle, MembersInOrderWithRedactedLogsAndManifest) {
  write_file(logs() / "quorvel.log", "a /home/op/x token=abc\n");
  write_file(logs() / "quorvel.log.1", "older\n");
  write_file(logs() / "other.txt", "not a log\n");
  std::filesystem::create_directory(logs() / "dir.log.d");
  // A link named like a log must not bring its target into the bundle.
  write_file(dir_ / "private.txt", "not for the bundle\n");
  std::filesystem::create_symlink(dir_ / "private.txt", logs() / "quorvel.log.2");
  const auto dest = dir_ / "out.zip";
  write_file(dest, "previous");

  EXPECT_EQ(create_diagnostic_bundle(dest, "Product: Quorvel\nProject: /home/op/p.yaml", state_,
                                     logs(), {}),
            dest);

  const auto members = read_zip(dest);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"diagnostic-summary.txt", "application-state.json",
                                             "logs/quorvel.log", "logs/quorvel.log.1",
                                             "README-隐私说明.txt", "manifest.json"}));
  for (const auto& m : members) {
    EXPECT_EQ(m.method, 8) << m.name;  // deflate
    // Only names outside ASCII carry the UTF-8 flag (bit 11).
    EXPECT_EQ((m.flags & 0x800) != 0, m.name == "README-隐私说明.txt") << m.name;
  }
  EXPECT_EQ(members[0].data, "Product: Quorvel\nProject: %PRIVATE_PATH%/p.yaml");
  EXPECT_EQ(members[1].data,
            "{\n  \"schema\": 1,\n  \"product\": \"Quorvel\",\n  \"注释\": \"中文\"\n}\n");
  EXPECT_EQ(members[2].data, "a %PRIVATE_PATH%/x token=<redacted>\n");
  EXPECT_EQ(
      members[4].data,
      "此诊断包只保存在本机，不会自动上传。\n已排除项目文件、实验图案、图像、账户口令和远程控制令牌"
      "。\n发送前仍建议由操作人员查看压缩包内容。\n");

  const support::Value manifest = support::parse_json(members[5].data);
  const auto& m = manifest.as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "created_at", "privacy", "logs"}));
  EXPECT_EQ(m.at("created_at").as_text().size(), 25u);
  EXPECT_EQ(m.at("created_at").as_text().substr(19), "+00:00");
  const auto& entries = m.at("logs").as_list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].as_map().at("name").as_text(), "quorvel.log");
  EXPECT_EQ(entries[1].as_map().at("name").as_text(), "quorvel.log.1");
  EXPECT_EQ(entries[0].as_map().at("included_bytes").as_int(),
            static_cast<std::int64_t>(members[2].data.size()));
  EXPECT_EQ(entries[0].as_map().at("sha256").as_text(),
            support::sha256_hex(std::string_view(members[2].data)));
  EXPECT_EQ(members[5].data.back(), '\n');
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"logs", "out.zip", "private.txt"}));
}

TEST_F(DiagnosticBundle, PlantedSecretsAreHiddenInTheLogAndItsRotatedPredecessor) {
  ScopedHome home(kHome);
  const std::string prefix =
      "2026-03-04 05:06:07.089 | INFO     | pid=7 | MainThread | dlpc900.x | ";
  std::vector<Planted> rows = planted_secrets();
  // The rotated log holds the same entries in the other order, so each has other neighbours.
  for (const std::string name : {"quorvel.log", "quorvel.log.1"}) {
    std::string log;
    for (const Planted& row : rows) log += prefix + row.line + "\n";
    write_file(logs() / name, log);
    std::reverse(rows.begin(), rows.end());
  }
  rows = planted_secrets();

  const auto dest = dir_ / "planted.zip";
  create_diagnostic_bundle(dest, "Project: " + kProject + "/a.yaml", state_, logs(), {kProject});
  const auto members = read_zip(dest);
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].data, "Project: %PRIVATE_PATH%/a.yaml");
  for (int k = 0; k < 2; ++k) {
    const Member& member = members[2 + k];
    std::string expected;
    for (const Planted& row : rows) expected += prefix + row.redacted + "\n";
    EXPECT_EQ(member.data, expected) << member.name;
    for (const Planted& row : rows)
      EXPECT_EQ(member.data.find(row.secret), std::string::npos) << member.name << ": " << row.line;
    std::reverse(rows.begin(), rows.end());
  }
}

TEST_F(DiagnosticBundle, LongLogContributesItsTailAndACutCharacterBecomesOneReplacement) {
  std::string log(6 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < log.size(); i += 100) log[i] = '\n';
  write_file(logs() / "quorvel.log", log);
  // "中" is three bytes; the tail begins with its last two.
  std::string cut = std::string(100, 'y') + "中" + std::string(MAX_LOG_FILE_BYTES - 2, 'z');
  write_file(logs() / "quorvel.log.2", cut);

  const auto dest = dir_ / "b.zip";
  create_diagnostic_bundle(dest, "", state_, logs());
  const auto members = read_zip(dest);
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[2].data, log.substr(log.size() - MAX_LOG_FILE_BYTES));
  EXPECT_EQ(members[3].data, "\xEF\xBF\xBD" + std::string(MAX_LOG_FILE_BYTES - 2, 'z'));
  const auto entries = support::parse_json(members[5].data).as_map().at("logs").as_list();
  EXPECT_EQ(entries[1].as_map().at("included_bytes").as_int(), MAX_LOG_FILE_BYTES + 1);
}

// A key whose BEGIN line the 5 MiB cut drops loses the rest of its body all the same, wherever
// the cut falls: in the BEGIN line, at a line's start, inside a line.
TEST_F(DiagnosticBundle, AKeyThatTheCutOpensLosesTheRestOfItsBody) {
  const std::string key =
      "loaded -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAS3CR3T\nS3CR3TA+/b==\n"
      "-----END RSA PRIVATE KEY-----\n";
  const struct {
    std::string log;
    std::size_t cut;  // where in `key` the tail starts
  } cuts[] = {{"quorvel.log", key.find("SA PRIVATE")},
              {"quorvel.log.1", key.find("MIIE")},
              {"quorvel.log.2", key.find("AKCAQ")}};
  const std::string entry = "2026-03-04 05:06:07.089 | INFO     | frame shown\n";
  std::string after;
  while (after.size() < MAX_LOG_FILE_BYTES) after += entry;
  for (const auto& c : cuts) {
    // The log ends with so many entries after the key that the tail starts at the cut.
    const std::size_t rest = MAX_LOG_FILE_BYTES - (key.size() - c.cut);
    write_file(logs() / c.log, "first entry\n" + key + after.substr(0, rest));
  }
  const auto dest = dir_ / "cut.zip";
  create_diagnostic_bundle(dest, "", state_, logs());
  const auto members = read_zip(dest);
  ASSERT_EQ(members.size(), 7u);
  for (int k = 0; k < 3; ++k) {
    const std::string& tail = members[2 + k].data;
    EXPECT_EQ(tail.find("S3CR3T"), std::string::npos) << members[2 + k].name;
    EXPECT_TRUE(tail.starts_with("<redacted>\n-----END RSA PRIVATE KEY-----\n" + entry))
        << members[2 + k].name << ": " << tail.substr(0, 80);
  }
}

TEST_F(DiagnosticBundle, EmptyOrMissingLogFolderGivesNoLogMembers) {
  for (const auto& folder : {logs(), dir_ / "absent"}) {
    const auto dest = dir_ / "e.zip";
    create_diagnostic_bundle(dest, "s", state_, folder);
    const auto members = read_zip(dest);
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[2].name, "README-隐私说明.txt");
    EXPECT_TRUE(support::parse_json(members[3].data).as_map().at("logs").as_list().empty());
  }
}

TEST_F(DiagnosticBundle, MissingFolderFailsBeforeAnythingIsWritten) {
  const auto folder = dir_ / "nope";
  expect_error<FileNotFoundError>(
      [&] { create_diagnostic_bundle(folder / "x.zip", "s", state_, logs()); },
      "诊断包目录不存在：" + folder.string());
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"logs"}));
}

TEST_F(DiagnosticBundle, FileSizeLimitLeavesNeitherZipNorTemporaryFile) {
  // Letters in no pattern deflate cannot shrink far below the 4 KiB limit.
  std::mt19937 random(7);
  std::string log(300'000, 'q');
  for (char& c : log) c = static_cast<char>('a' + random() % 26);
  write_file(logs() / "quorvel.log", log);
  const auto dest = dir_ / "limited.zip";
  write_file(dest, "older bundle");

  // Over the limit a write fails with EFBIG instead of killing the process with SIGXFSZ.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string failure;
  try {
    create_diagnostic_bundle(dest, "s", state_, logs());
  } catch (const OSError& e) {
    failure = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_NE(failure.find("File too large"), std::string::npos) << failure;
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"limited.zip", "logs"}));
  EXPECT_TRUE(read_file(dest) == "older bundle");
}

}  // namespace
}  // namespace dlpc900
