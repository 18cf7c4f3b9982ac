#include "service/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "platform/files.h"

namespace dialo::service {

namespace {

using nlohmann::json;

// Reads one object's keys, each at most once, and names what is wrong with the full key.
class Section {
public:
    Section(const json& doc, std::string prefix, std::vector<std::string>& errors)
        : doc_(doc), prefix_(std::move(prefix)), errors_(errors) {}

    /// Lines for keys the section does not know.
    void refuseUnknown(std::initializer_list<const char*> known) {
        if (!doc_.is_object()) return;
        for (auto it = doc_.begin(); it != doc_.end(); ++it) {
            bool found = false;
            for (const char* k : known) found = found || it.key() == k;
            if (!found) errors_.push_back(name(it.key()) + ": unknown key");
        }
    }

    bool has(const char* key) const { return doc_.is_object() && doc_.contains(key); }

    void text(const char* key, std::string& out, bool nonEmpty = true) {
        if (!has(key)) return;
        const json& v = doc_.at(key);
        if (!v.is_string()) return wrong(key, "a string");
        if (nonEmpty && v.get_ref<const std::string&>().empty()) return wrong(key, "a non-empty string");
        out = v.get<std::string>();
    }

    void integer(const char* key, int& out, int64_t lo, int64_t hi) {
        if (!has(key)) return;
        const json& v = doc_.at(key);
        if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
            return wrong(key, "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        out = int(v.get<int64_t>());
    }

    void number(const char* key, double& out, double lo, double hi) {
        if (!has(key)) return;
        const json& v = doc_.at(key);
        if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < lo || v.get<double>() > hi) {
            std::ostringstream range;
            range << "a number from " << lo << " to " << hi;
            return wrong(key, range.str());
        }
        out = v.get<double>();
    }

    void boolean(const char* key, bool& out) {
        if (!has(key)) return;
        const json& v = doc_.at(key);
        if (!v.is_boolean()) return wrong(key, "true or false");
        out = v.get<bool>();
    }

    /// The sub-object at `key`, or null (absent, or reported as not an object).
    const json* object(const char* key) {
        if (!has(key)) return nullptr;
        const json& v = doc_.at(key);
        if (!v.is_object()) {
            wrong(key, "an object");
            return nullptr;
        }
        return &v;
    }

    std::string name(const std::string& key) const { return prefix_.empty() ? key : prefix_ + "." + key; }
    void fail(const char* key, const std::string& why) { errors_.push_back(name(key) + ": " + why); }

private:
    void wrong(const char* key, const std::string& what) { fail(key, "must be " + what); }

    const json& doc_;
    std::string prefix_;
    std::vector<std::string>& errors_;
};

// A file the service reads at start must be there and readable by this user now.
void mustRead(const std::string& path, const std::string& key, std::vector<std::string>& errors) {
    if (path.empty()) return;
    if (::access(path.c_str(), R_OK) != 0) errors.push_back(key + ": cannot read " + path);
}

bool urlWithScheme(const std::string& url, std::initializer_list<const char*> schemes) {
    for (const char* s : schemes) {
        const std::string prefix = std::string(s) + "://";
        if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

bool validListenAddress(const std::string& a) {
    unsigned char buf[16];
    return a == "localhost" || inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

bool loadPlatformConfig(const std::string& path, PlatformConfig& cfg, std::vector<std::string>& errors) {
    errors.clear();
    std::string text;
    if (!readWholeFile(path, text)) {
        errors.push_back("cannot read the configuration file " + path);
        return false;
    }
    if (!json_depth_within(text)) {
        errors.push_back(path + ": nested too deeply");
        return false;
    }
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        errors.push_back(path + ": not a JSON object");
        return false;
    }
    try {
        Section top(doc, "", errors);
        top.refuseUnknown({"domain", "listen", "tls", "storage", "chain", "index", "limits", "log"});
        if (!top.has("domain")) errors.push_back("domain: missing; the paymail domain this platform serves");
        top.text("domain", cfg.domain);

        if (const json* j = top.object("listen")) {
            Section s(*j, "listen", errors);
            s.refuseUnknown({"address", "port", "trust_proxy"});
            s.text("address", cfg.listenAddress);
            s.integer("port", cfg.listenPort, 0, 65535);
            s.boolean("trust_proxy", cfg.trustProxy);
            if (!validListenAddress(cfg.listenAddress))
                s.fail("address", "must be an IPv4 or IPv6 address, not " + cfg.listenAddress);
        }

        if (const json* j = top.object("tls")) {
            Section s(*j, "tls", errors);
            s.refuseUnknown({"cert_file", "key_file"});
            s.text("cert_file", cfg.tlsCertFile);
            s.text("key_file", cfg.tlsKeyFile);
            if (!s.has("cert_file")) s.fail("cert_file", "missing");
            if (!s.has("key_file")) s.fail("key_file", "missing");
            mustRead(cfg.tlsCertFile, "tls.cert_file", errors);
            mustRead(cfg.tlsKeyFile, "tls.key_file", errors);
        } else if (!isLoopbackAddress(cfg.listenAddress)) {
            errors.push_back("tls: missing, and plain HTTP is served only on a loopback listen.address (behind a "
                             "reverse proxy), not on " +
                             cfg.listenAddress);
        }

        if (const json* j = top.object("storage")) {
            Section s(*j, "storage", errors);
            s.text("kind", cfg.storageKind);
            if (cfg.storageKind == "sqlite") {
                s.refuseUnknown({"kind", "path"});
                s.text("path", cfg.sqlitePath);
            } else if (cfg.storageKind == "postgres") {
                s.refuseUnknown({"kind", "conninfo", "password_file"});
                s.text("conninfo", cfg.pgConninfo);
                s.text("password_file", cfg.pgPasswordFile);
                if (!s.has("conninfo")) s.fail("conninfo", "missing for kind postgres");
                mustRead(cfg.pgPasswordFile, "storage.password_file", errors);
            } else {
                s.fail("kind", "must be \"sqlite\" or \"postgres\"");
            }
        }

        if (const json* j = top.object("chain")) {
            Section s(*j, "chain", errors);
            s.text("kind", cfg.chainKind);
            if (cfg.chainKind == "devnet") {
                s.refuseUnknown({"kind", "url", "ca_file"});
                s.text("url", cfg.devnetUrl);
                s.text("ca_file", cfg.devnetCaFile);
                if (!urlWithScheme(cfg.devnetUrl, {"https"})) s.fail("url", "must start with https://");
                mustRead(cfg.devnetCaFile, "chain.ca_file", errors);
            } else if (cfg.chainKind == "node") {
                s.refuseUnknown({"kind", "rpc_url", "rpc_user", "rpc_password_file", "poll_ms"});
                s.text("rpc_url", cfg.nodeRpcUrl);
                s.text("rpc_user", cfg.nodeRpcUser);
                s.text("rpc_password_file", cfg.nodeRpcPasswordFile);
                s.integer("poll_ms", cfg.nodePollMs, 100, 60000);
                if (!urlWithScheme(cfg.nodeRpcUrl, {"http", "https"}))
                    s.fail("rpc_url", "must start with http:// or https://");
                // The URL shows in /healthz and check-config; a password in it would too.
                else if (const size_t at = cfg.nodeRpcUrl.find('@'), end = cfg.nodeRpcUrl.find('/', 8);
                         at != std::string::npos && (end == std::string::npos || at < end))
                    s.fail("rpc_url", "must not hold a user or password (use rpc_user and rpc_password_file)");
                if (!s.has("rpc_user")) s.fail("rpc_user", "missing for kind node");
                if (!s.has("rpc_password_file")) s.fail("rpc_password_file", "missing for kind node");
                mustRead(cfg.nodeRpcPasswordFile, "chain.rpc_password_file", errors);
            } else {
                s.fail("kind", "must be \"devnet\" or \"node\"");
            }
        }

        if (const json* j = top.object("index")) {
            Section s(*j, "index", errors);
            s.refuseUnknown({"addresses"});
            std::string which = "registered";
            s.text("addresses", which);
            if (which != "registered" && which != "all") s.fail("addresses", "must be \"registered\" or \"all\"");
            cfg.indexAll = which == "all";
        }

        if (const json* j = top.object("limits")) {
            Section s(*j, "limits", errors);
            s.refuseUnknown({"client_per_second", "client_burst", "address_per_second", "address_burst",
                             "max_connections", "max_wait_seconds"});
            PlatformLimits& l = cfg.limits;
            s.number("client_per_second", l.clientPerSecond, 0.01, 100000);
            s.integer("client_burst", l.clientBurst, 1, 100000);
            s.number("address_per_second", l.addressPerSecond, 0.01, 100000);
            s.integer("address_burst", l.addressBurst, 1, 100000);
            s.integer("max_connections", l.maxConnections, 4, 100000);
            s.integer("max_wait_seconds", l.maxWaitSeconds, 1, 120);
        }

        top.text("log", cfg.log);
    } catch (const std::exception& e) {
        errors.push_back(path + ": unreadable (" + std::string(e.what()) + ")");
    }
    return errors.empty();
}

std::string redactConninfo(const std::string& conninfo) {
    // key=value form: password=secret or password='se cret' (with \' escapes).
    static const std::regex kv(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'|\S+))", std::regex::icase);
    std::string out = std::regex_replace(conninfo, kv, "$1***");
    // URI form: postgresql://user:secret@host/db, and ?password=secret among its parameters.
    static const std::regex uri(R"(^(postgres(?:ql)?://[^:/@]*:)[^@]*@)", std::regex::icase);
    out = std::regex_replace(out, uri, "$1***@");
    static const std::regex param(R"(([?&]password=)[^&]*)", std::regex::icase);
    return std::regex_replace(out, param, "$1***");
}

std::string configSummary(const PlatformConfig& cfg) {
    std::ostringstream o;
    o << "domain " << cfg.domain << "\n";
    o << "listen " << cfg.listenAddress << ":" << cfg.listenPort
      << (cfg.tlsCertFile.empty() ? " plain HTTP (behind a reverse proxy)" : " HTTPS") << "\n";
    if (!cfg.tlsCertFile.empty()) o << "tls cert " << cfg.tlsCertFile << ", key " << cfg.tlsKeyFile << "\n";
    if (cfg.trustProxy) o << "client address from X-Forwarded-For of loopback peers\n";
    else if (cfg.tlsCertFile.empty())
        o << "warning: plain HTTP without listen.trust_proxy: behind a proxy every phone shares the proxy's "
             "address, and so its rate limits\n";
    if (cfg.storageKind == "postgres") {
        o << "storage postgres " << redactConninfo(cfg.pgConninfo);
        if (!cfg.pgPasswordFile.empty()) o << " (password from " << cfg.pgPasswordFile << ")";
        o << "\n";
    } else {
        o << "storage sqlite " << cfg.sqlitePath << "\n";
    }
    if (cfg.chainKind == "node") {
        o << "chain node " << cfg.nodeRpcUrl << " as " << cfg.nodeRpcUser << " (password from "
          << cfg.nodeRpcPasswordFile << "), polled every " << cfg.nodePollMs << " ms\n";
    } else {
        o << "chain devnet " << cfg.devnetUrl << (cfg.devnetCaFile.empty() ? "" : ", CA " + cfg.devnetCaFile) << "\n";
    }
    o << "index " << (cfg.indexAll ? "every address paid" : "registered addresses") << "\n";
    const PlatformLimits& l = cfg.limits;
    o << "limits per client " << l.clientPerSecond << "/s burst " << l.clientBurst << ", per address "
      << l.addressPerSecond << "/s burst " << l.addressBurst << ", " << l.maxConnections
      << " connections, waits up to " << l.maxWaitSeconds << " s\n";
    o << "log " << cfg.log << "\n";
    return o.str();
}

}  // namespace dialo::service
