// Module information and the export table, laid out as the 2.4 module loader
// reads them: ".modinfo" holds "tag=value" strings, "__ksymtab" one
// {address, name} pair per exported symbol with the names in ".kstrtab".
#pragma once

#include "types.h"

struct module_symbol {
    unsigned long value;
    const char* name;
};

#define RINGNIC_CAT2(a, b) a##b
#define RINGNIC_CAT(a, b) RINGNIC_CAT2(a, b)

#define MODULE_INFO_STRING(tag, text)                                                              \
    extern "C" __attribute__((section(".modinfo"), used)) const char RINGNIC_CAT(__module_,        \
                                                                                 tag)[] = text

#define MODULE_LICENSE(text) MODULE_INFO_STRING(license, "license=" text)
#define MODULE_KERNEL_VERSION(text) MODULE_INFO_STRING(kernel_version, "kernel_version=" text)

#define EXPORT_SYMBOL(sym)                                                                         \
    extern "C" __attribute__((section(".kstrtab"), used))                                          \
    const char RINGNIC_CAT(__kstrtab_, sym)[] = #sym;                                              \
    extern "C" __attribute__((section("__ksymtab"), used)) const module_symbol RINGNIC_CAT(        \
        __ksymtab_, sym) = {reinterpret_cast<unsigned long>(&sym), RINGNIC_CAT(__kstrtab_, sym)}

extern "C" {
// Called by the loader after linking, and before unloading.
int init_module();
void cleanup_module();
}
