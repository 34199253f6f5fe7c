/*
 * Entry of the test guest: the multiboot header that QEMU's -kernel loader
 * looks for, a flat GDT of our own, and the interrupt entry stubs. Everything
 * else is C++ (guest_main and interrupt_entry).
 */
        .set MB_MAGIC,    0x1BADB002
        .set MB_FLAGS,    0x00000003        /* page-align modules, want memory info */
        .set MB_CHECKSUM, -(MB_MAGIC + MB_FLAGS)

        .section .multiboot, "a"
        .balign 4
        .long MB_MAGIC
        .long MB_FLAGS
        .long MB_CHECKSUM

        .section .bss
        .balign 16
boot_stack:
        .skip 65536
boot_stack_top:

        .section .rodata
        .balign 8
gdt:
        .quad 0x0000000000000000            /* null */
        .quad 0x00CF9A000000FFFF            /* 0x08: code, base 0, 4 GiB, ring 0 */
        .quad 0x00CF92000000FFFF            /* 0x10: data, base 0, 4 GiB, ring 0 */
gdt_end:
gdt_descriptor:
        .word gdt_end - gdt - 1
        .long gdt

        .section .text
        .globl _start
_start:
        cli
        movl $boot_stack_top, %esp
        /* The loader's GDT may be anywhere; use ours from here on. */
        lgdt gdt_descriptor
        ljmp $0x08, $1f
1:      movw $0x10, %cx
        movw %cx, %ds
        movw %cx, %es
        movw %cx, %fs
        movw %cx, %gs
        movw %cx, %ss
        cld
        pushl %ebx                          /* multiboot information */
        pushl %eax                          /* multiboot magic */
        call guest_main
2:      cli
        hlt
        jmp 2b

/*
 * Interrupt stubs: each pushes a dummy error code where the CPU pushes none,
 * then its vector, saves the general registers and hands a pointer to the
 * frame to interrupt_entry.
 */
        .macro STUB_NOERR vec
        .globl isr_stub_\vec
isr_stub_\vec:
        pushl $0
        pushl $\vec
        jmp isr_common
        .endm

        .macro STUB_ERR vec
        .globl isr_stub_\vec
isr_stub_\vec:
        pushl $\vec
        jmp isr_common
        .endm

isr_common:
        pushal
        cld
        pushl %esp
        call interrupt_entry
        addl $4, %esp
        popal
        addl $8, %esp
        iret

        STUB_NOERR 0
        STUB_NOERR 1
        STUB_NOERR 2
        STUB_NOERR 3
        STUB_NOERR 4
        STUB_NOERR 5
        STUB_NOERR 6
        STUB_NOERR 7
        STUB_ERR   8
        STUB_NOERR 9
        STUB_ERR   10
        STUB_ERR   11
        STUB_ERR   12
        STUB_ERR   13
        STUB_ERR   14
        STUB_NOERR 15
        STUB_NOERR 16
        STUB_ERR   17
        STUB_NOERR 18
        STUB_NOERR 19
        STUB_NOERR 20
        STUB_NOERR 21
        STUB_NOERR 22
        STUB_NOERR 23
        STUB_NOERR 24
        STUB_NOERR 25
        STUB_NOERR 26
        STUB_NOERR 27
        STUB_NOERR 28
        STUB_NOERR 29
        STUB_NOERR 30
        STUB_NOERR 31
        .irp vec, 32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47
        STUB_NOERR \vec
        .endr

        /* Table of the stubs' addresses, read by the IDT set-up. */
        .section .rodata
        .balign 4
        .globl isr_stub_table
isr_stub_table:
        .irp vec, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47
        .long isr_stub_\vec
        .endr

        .section .note.GNU-stack, "", @progbits
