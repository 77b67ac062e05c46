/*
 * Keeps the gateway's access tokens as named entries holding a scope, a SHA-256 digest and a
 * creation time, in a text file with one entry per line, and runs the `token` subcommand over
 * them. Each change (add, revoke) first loads the file, so entries written by another process are
 * kept, then edits the in-memory list, saves through a temporary file renamed into place, and
 * loads again. `load` records the file's mtime, size and inode, and `reloadIfChanged` compares
 * them to decide whether to read again. `find` hashes a presented token and compares it against
 * every stored digest.
 */
#include "gateway/token_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ordrelay {

namespace {

constexpr std::string_view TOKEN_PREFIX = "ordr_";

// Accepts exactly 64 lower-case hex digits; upper case or any other character fails. For example,
// "0a…" gives a first byte of 0*16+10 = 10. On failure, `out` may already be partly written.
bool unhex(std::string_view text, TokenDigest& out) {
    if (text.size() != 64) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so 32 bytes give 64
// characters.
std::string HexOf(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

const char* ScopeName(TokenScope scope) {
    switch (scope) {
        case TokenScope::Alert: return "alert";
        case TokenScope::Read: return "read";
        case TokenScope::Trade: return "trade";
        case TokenScope::Admin: return "admin";
    }
    // Reached only for a value outside the four enumerators.
    return "read";
}

std::optional<TokenScope> ParseScope(std::string_view text) {
    for (TokenScope s : {TokenScope::Alert, TokenScope::Read, TokenScope::Trade, TokenScope::Admin})
        if (text == ScopeName(s)) return s;
    return std::nullopt;
}

bool ScopeAllows(TokenScope held, TokenScope needed) {
    // An alert token lives at a third party: it is good for alerts and for
    // nothing else, and nothing else is good for alerts.
    if (held == TokenScope::Alert || needed == TokenScope::Alert) return held == needed;
    // With Alert excluded, the enum order Read < Trade < Admin is the rank. Held Trade (2) against
    // needed Read (1) gives 2 >= 1, so it is allowed; held Read against needed Admin is refused.
    return static_cast<int>(held) >= static_cast<int>(needed);
}

std::string TokenStore::DefaultPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative or empty XDG_CONFIG_HOME is ignored. With HOME also unset, the result is
    // "/.config/Ordrelay/tokens".
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/Ordrelay/tokens";
}

TokenStore::TokenStore(std::string path) : path_(path.empty() ? DefaultPath() : std::move(path)) {}

bool TokenStore::ValidName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

TokenDigest TokenStore::Digest(std::string_view token) {
    TokenDigest d{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
    return d;
}

// `stat` runs before the read so the recorded mtime, size and inode describe the file that is
// read.
bool TokenStore::load(std::string* error) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        entries_.clear();
        seenMtimeNs_ = seenSize_ = seenInode_ = 0;
        // A missing file leaves an empty store and stamps of 0. A later `reloadIfChanged` then
        // sees 0, 0, 0 again and does not reload until the file appears.
        if (errno == ENOENT) return true;
        if (error) *error = path_ + ": " + errnoText();
        return false;
    }
    std::ifstream in(path_);
    if (!in) {
        if (error) *error = path_ + ": cannot be read";
        return false;
    }
    std::vector<TokenEntry> loaded;
    std::string line;
    while (std::getline(in, line)) {
        // name scope sha256-hex created
        std::istringstream words(line);
        std::string name, scope, digest;
        std::int64_t created = 0;
        // Comment lines, and the header line that `save` writes, are skipped.
        if (line.empty() || line[0] == '#') continue;
        if (!(words >> name >> scope >> digest)) continue;
        // The creation time is optional: when it is missing or not a number, `created` stays 0.
        words >> created;
        TokenEntry e;
        const auto s = ParseScope(scope);
        // A line with a bad name, an unknown scope or a malformed digest is dropped silently; the
        // rest of the file still loads.
        if (!ValidName(name) || !s || !unhex(digest, e.digest)) continue;
        e.name = name;
        e.scope = *s;
        e.created = created;
        loaded.push_back(std::move(e));
    }
    // The list is replaced only after the whole file has been read, so a failed open leaves the
    // previous entries in place.
    entries_ = std::move(loaded);
    seenMtimeNs_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    seenSize_ = st.st_size;
    seenInode_ = static_cast<std::int64_t>(st.st_ino);
    return true;
}

bool TokenStore::reloadIfChanged() {
    struct stat st {};
    std::int64_t mtime = 0, size = 0, inode = 0;
    if (::stat(path_.c_str(), &st) == 0) {
        mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        size = st.st_size;
        inode = static_cast<std::int64_t>(st.st_ino);
    }
    // The stamps start at -1, so the first call always loads. A rewrite by `rename` changes the
    // inode even when mtime and size happen to match.
    if (mtime == seenMtimeNs_ && size == seenSize_ && inode == seenInode_) return false;
    load();
    return true;
}

// Each entry is compared; when two entries share a digest, the later one is returned.
std::optional<TokenEntry> TokenStore::find(std::string_view token) const {
    const TokenDigest d = Digest(token);
    const TokenEntry* found = nullptr;
    // No early exit: the time taken does not tell which entry matched.
    for (const auto& e : entries_)
        if (CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0) found = &e;
    if (!found) return std::nullopt;
    return *found;
}

// Matches on name and digest together, so an entry that was revoked and then re-added under the
// same name no longer matches.
bool TokenStore::contains(const TokenEntry& entry) const {
    for (const auto& e : entries_)
        if (e.name == entry.name && e.digest == entry.digest) return true;
    return false;
}

bool TokenStore::save(std::string* error) {
    namespace fs = std::filesystem;
    const fs::path file(path_);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::string text = "# Ordrelay gateway tokens: name scope sha256(token) created. Only hashes are kept.\n";
    for (const auto& e : entries_)
        text += e.name + " " + ScopeName(e.scope) + " " + HexOf(e.digest.data(), e.digest.size()) + " " +
                std::to_string(e.created) + "\n";
    const std::string temp = path_ + ".new";
    // The content goes to "<path>.new" first, so readers see either the old file or the complete
    // new one, never a half-written file.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = temp + ": " + errnoText();
        return false;
    }
    ::fchmod(fd, 0600);
    // `fchmod` sets 0600 even when the ".new" file already existed, since the mode passed to
    // `open` applies only on creation. A short write counts as failure.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // `fsync` before `rename` puts the data on disk before the new name points at it.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
        if (error) *error = path_ + ": " + errnoText();
        ::unlink(temp.c_str());
        return false;
    }
    // Reading back refreshes the recorded stamps, so `reloadIfChanged` does not treat this
    // process's own write as a change.
    load();
    return true;
}

std::optional<std::string> TokenStore::add(const std::string& name, TokenScope scope, std::string* error) {
    if (!ValidName(name)) {
        if (error) *error = "a token name is 1 to 64 of A-Z a-z 0-9 . _ -";
        return std::nullopt;
    }
    // Reloads first, so the duplicate-name check and the saved file include tokens added elsewhere
    // since the last look.
    if (!load(error)) return std::nullopt;
    for (const auto& e : entries_)
        if (e.name == name) {
            if (error) *error = "a token named " + name + " exists; revoke it first";
            return std::nullopt;
        }
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) {
        if (error) *error = "no random bytes to be had";
        return std::nullopt;
    }
    // 32 random bytes give 64 hex digits, so each token is "ordr_" plus 64 characters, 69 in all;
    // only its digest is stored.
    std::string token = std::string(TOKEN_PREFIX) + HexOf(random, sizeof random);
    // The raw random bytes are wiped once the text form exists.
    OPENSSL_cleanse(random, sizeof random);
    TokenEntry e;
    e.name = name;
    e.scope = scope;
    e.digest = Digest(token);
    e.created = static_cast<std::int64_t>(std::time(nullptr));
    entries_.push_back(e);
    if (!save(error)) return std::nullopt;
    return token;
}

bool TokenStore::revoke(const std::string& name, std::string* error) {
    if (!load(error)) return false;
    const auto before = entries_.size();
    // Removes every entry with that name; the count before and after shows whether any existed.
    std::erase_if(entries_, [&](const TokenEntry& e) { return e.name == name; });
    if (entries_.size() == before) {
        // The name in the message is cut to 64 characters, the longest valid name.
        if (error) *error = "no token named " + name.substr(0, 64);
        return false;
    }
    return save(error);
}

// Exit status 0 on success, 1 when the store fails, 2 for a usage error.
int RunTokenCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const std::string& path) {
    const char* usage =
        "usage: ordrelay token add NAME --scope alert|read|trade|admin\n"
        "       ordrelay token list\n"
        "       ordrelay token revoke NAME\n";
    TokenStore store(path);
    std::string error;
    if (args.size() == 1 && args[0] == "list") {
        if (!store.load(&error)) {
            err << "ordrelay token: " << error << "\n";
            return 1;
        }
        for (const auto& e : store.entries()) {
            char when[32] = "";
            const std::time_t t = static_cast<std::time_t>(e.created);
            std::tm tm{};
            // When the time cannot be converted, the column stays empty.
            if (::localtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
            out << e.name << "\t" << ScopeName(e.scope) << "\t" << when << "\n";
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "revoke") {
        if (!store.revoke(args[1], &error)) {
            err << "ordrelay token: " << error << "\n";
            return 1;
        }
        out << "revoked " << args[1] << "; its connections end now\n";
        return 0;
    }
    if (!args.empty() && args[0] == "add") {
        std::string name;
        std::optional<TokenScope> scope;
        bool scopeGiven = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Both "--scope S" and "--scope=S" are accepted. A "--scope" with nothing after it
            // falls through to the name check and, since it starts with '-', prints the usage.
            if (a == "--scope" && i + 1 < args.size()) {
                scope = ParseScope(args[++i]);
                scopeGiven = true;
            } else if (a.rfind("--scope=", 0) == 0) {
                scope = ParseScope(std::string_view(a).substr(8));
                scopeGiven = true;
            } else if (name.empty() && !a.empty() && a[0] != '-') {
                name = a;
            } else {
                err << usage;
                return 2;
            }
        }
        // `scopeGiven` separates a missing scope (usage) from an unknown one (the message below).
        if (name.empty() || !scopeGiven) {
            err << usage;
            return 2;
        }
        if (!scope) {
            err << "ordrelay token: the scope is one of alert, read, trade, admin\n";
            return 2;
        }
        const auto token = store.add(name, *scope, &error);
        if (!token) {
            err << "ordrelay token: " << error << "\n";
            return 1;
        }
        // The one time the token is shown: nothing keeps it but the caller.
        out << *token << "\n";
        return 0;
    }
    err << usage;
    return 2;
}

}  // namespace ordrelay
