/* The guest is loaded at 1 MiB; the multiboot header must lie in the first 8 KiB. */
ENTRY(_start)
SECTIONS
{
    . = 1M;
    .text : ALIGN(4096) {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : ALIGN(4096) {
        *(.rodata .rodata.*)
        /* Module information and export table of the core: kept, not used. */
        *(.modinfo .modinfo.*)
        *(__ksymtab __ksymtab.* __ksymtab_strings .kstrtab)
    }
    .data : ALIGN(4096) {
        *(.data .data.*)
    }
    .bss : ALIGN(4096) {
        *(COMMON)
        *(.bss .bss.*)
    }
    __guest_end = .;
    /DISCARD/ : {
        *(.comment)
        *(.eh_frame*)
        *(.note*)
    }
}
