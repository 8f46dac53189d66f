// Frames come from glibc's unwinder (backtrace(3)); addresses are resolved
// with libdw from elfutils: modules from /proc/self/maps, symbols from the
// ELF symbol tables, source lines and inlined functions from the DWARF
// information.
#include "zeb/panic/backtrace_capture.hpp"

#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace zeb::backtrace {
namespace {

constexpr int kMaxFrames = 256;

// Owns a libdw session over the modules of this process.
struct DwflSession {
    Dwfl* dwfl = nullptr;
    DwflSession() {
        static char* debuginfo_path = nullptr;
        static const Dwfl_Callbacks callbacks = {
            .find_elf = dwfl_linux_proc_find_elf,
            .find_debuginfo = dwfl_standard_find_debuginfo,
            .section_address = nullptr,
            .debuginfo_path = &debuginfo_path,
        };
        dwfl = dwfl_begin(&callbacks);
        if (dwfl == nullptr) return;
        dwfl_report_begin(dwfl);
        const int rc = dwfl_linux_proc_report(dwfl, getpid());
        dwfl_report_end(dwfl, nullptr, nullptr);
        if (rc != 0) {
            dwfl_end(dwfl);
            dwfl = nullptr;
        }
    }
    ~DwflSession() {
        if (dwfl != nullptr) dwfl_end(dwfl);
    }
    DwflSession(const DwflSession&) = delete;
    DwflSession& operator=(const DwflSession&) = delete;
};

std::optional<std::string> text(const char* s) {
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

std::optional<std::uint32_t> positive(int v) {
    return v > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v)) : std::nullopt;
}

// The name a function was linked under, else its source name.
const char* die_name(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
        if (const char* n = dwarf_formstring(dwarf_attr_integrate(die, at, &attr))) return n;
    return dwarf_diename(die);
}

struct Location {
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
};

// Where an inlined function was called from, in its caller.
Location call_site(Dwarf_Die* inlined, Dwarf_Files* files) {
    Location loc;
    Dwarf_Attribute attr;
    Dwarf_Word v;
    if (files != nullptr && dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attr), &v) == 0)
        loc.file = text(dwarf_filesrc(files, v, nullptr, nullptr));
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attr), &v) == 0)
        loc.line = static_cast<std::uint32_t>(v);
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_column, &attr), &v) == 0 && v > 0)
        loc.column = static_cast<std::uint32_t>(v);
    return loc;
}

// The source line of an address from the line table.
Location line_of(Dwfl_Module* mod, Dwarf_Addr addr) {
    Location loc;
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, addr)) {
        int lineno = 0;
        int col = 0;
        loc.file = text(dwfl_lineinfo(line, nullptr, &lineno, &col, nullptr, nullptr));
        loc.line = positive(lineno);
        loc.column = positive(col);
    }
    return loc;
}

// Inlined functions at the address, innermost first, each with the location
// inside it; `loc` ends as the location in the function that owns the code.
void add_inlined(Dwfl_Module* mod, Dwarf_Addr addr, Location& loc, std::vector<BacktraceSymbol>& out) {
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, addr, &bias);
    if (cu == nullptr) return;
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes(cu, addr - bias, &scopes);
    if (n <= 0) return;
    std::unique_ptr<Dwarf_Die, decltype(&std::free)> owned(scopes, &std::free);
    Dwarf_Files* files = nullptr;
    if (dwarf_getsrcfiles(cu, &files, nullptr) != 0) files = nullptr;
    for (int i = 0; i < n; ++i) {
        if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
        BacktraceSymbol s;
        s.name = text(die_name(&scopes[i]));
        Dwarf_Addr entry = 0;
        if (dwarf_entrypc(&scopes[i], &entry) == 0) s.addr = entry + bias;
        s.filename = loc.file;
        s.lineno = loc.line;
        s.colno = loc.column;
        out.push_back(std::move(s));
        loc = call_site(&scopes[i], files);
    }
}

BacktraceFrame resolve(Dwfl* dwfl, std::uint64_t ip) {
    BacktraceFrame f;
    f.ip = ip;
    f.symbol_address = ip;
    if (dwfl == nullptr || ip == 0) return f;
    // A return address points after its call; the call itself is one byte
    // before it.
    const Dwarf_Addr addr = ip - 1;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl, addr);
    if (mod == nullptr) return f;
    Dwarf_Addr base = 0;
    dwfl_module_info(mod, nullptr, &base, nullptr, nullptr, nullptr, nullptr, nullptr);
    f.module_base_address = base;

    std::vector<BacktraceSymbol> symbols;
    Location loc = line_of(mod, addr);
    add_inlined(mod, addr, loc, symbols);
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, addr, &offset, &sym, nullptr, nullptr, nullptr);
    if (name != nullptr) f.symbol_address = addr - offset;
    if (name != nullptr || loc.file) {
        BacktraceSymbol s;
        s.name = text(name);
        if (name != nullptr) s.addr = addr - offset;
        s.filename = loc.file;
        s.lineno = loc.line;
        s.colno = loc.column;
        symbols.push_back(std::move(s));
    }
    if (!symbols.empty()) f.symbols = std::move(symbols);
    return f;
}

}  // namespace

ZebBacktrace capture_backtrace(std::size_t skip) {
    void* ips[kMaxFrames];
    const int n = ::backtrace(ips, kMaxFrames);
    // The caller's frame is the one holding our return address; frames
    // before it are this function's own and, under a sanitizer, its
    // interceptor of backtrace(3).
    int first = 1;
    void* const ret = __builtin_return_address(0);
    for (int i = 0; i < n; ++i) {
        if (ips[i] == ret) {
            first = i;
            break;
        }
    }
    ZebBacktrace bt;
    DwflSession session;
    for (int i = first + static_cast<int>(skip); i < n; ++i)
        bt.frames.push_back(resolve(session.dwfl, reinterpret_cast<std::uintptr_t>(ips[i])));
    return bt;
}

}  // namespace zeb::backtrace
