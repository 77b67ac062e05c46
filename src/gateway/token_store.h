// The gateway's tokens: random 256-bit values of which only a SHA-256 is
// kept, in a file of the user's alone (0600), each with a name and one scope.
// The token itself is shown once, when it is made, and never stored or
// logged; a presented token is hashed and compared in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ordrelay {

// alert: /v1/alert only. read < trade < admin: each also allows what the
// ones before it allow.
enum class TokenScope { Alert, Read, Trade, Admin };

const char* ScopeName(TokenScope scope);
std::optional<TokenScope> ParseScope(std::string_view text);
// Whether a token of scope `held` may do what needs `needed`.
bool ScopeAllows(TokenScope held, TokenScope needed);

using TokenDigest = std::array<unsigned char, 32>;

// Lower-case hex of bytes, as digests and random ids are written.
std::string HexOf(const unsigned char* data, std::size_t size);

struct TokenEntry {
    std::string name;
    TokenScope scope = TokenScope::Read;
    TokenDigest digest{};
    std::int64_t created = 0;  // seconds since 1970
};

class TokenStore {
public:
    // $XDG_CONFIG_HOME/Ordrelay/tokens (default ~/.config/...).
    static std::string DefaultPath();

    explicit TokenStore(std::string path);

    // Reads the file; a missing file is an empty store. False with `error`
    // for a file that cannot be read (a bad line is skipped, not fatal).
    bool load(std::string* error = nullptr);
    // Reads the file again when it changed since the last look (another
    // process added or revoked a token); true when it did.
    bool reloadIfChanged();

    // The entry whose token this is; every entry is compared, in constant time.
    std::optional<TokenEntry> find(std::string_view token) const;
    bool contains(const TokenEntry& entry) const;
    const std::vector<TokenEntry>& entries() const { return entries_; }

    // Makes a new token under a new name and writes the file; the token is
    // returned once, here. Names: 1 to 64 of A-Z a-z 0-9 . _ -
    std::optional<std::string> add(const std::string& name, TokenScope scope, std::string* error);
    bool revoke(const std::string& name, std::string* error);

    static bool ValidName(std::string_view name);
    static TokenDigest Digest(std::string_view token);

private:
    bool save(std::string* error);

    std::string path_;
    std::vector<TokenEntry> entries_;
    std::int64_t seenMtimeNs_ = -1;
    std::int64_t seenSize_ = -1;
    std::int64_t seenInode_ = -1;
};

// `ordrelay token add NAME --scope S | list | revoke NAME`, from the words
// after "token". Returns the exit status. `path` empty: the default file.
int RunTokenCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const std::string& path = {});

}  // namespace ordrelay
