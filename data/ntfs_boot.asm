; Boot program of NTFS volumes made by this engine. Only the bytes from offset 84 (54h) to the end
; of the sector are taken: the formatter writes the jump, the OEM name and the BPB before them. No
; operating system comes with a new volume, so the program says that the volume cannot start a
; system, waits for a key and hands the boot back to the firmware (INT 19h). The jump at the start
; is EB 5B 90, so the code begins at offset 5Dh.

        cpu     386
        bits    16
        org     0x7C00

        jmp     short start
        nop
        times   0x5D - ($ - $$) db 0

start:  cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        cld
        mov     si, message
.print: lodsb
        test    al, al
        jz      .wait
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     .print
.wait:  xor     ah, ah
        int     0x16
        int     0x19
.halt:  hlt
        jmp     .halt

message db      "This NTFS volume is not bootable: it holds no operating system.", 13, 10
        db      "Press a key to try the next boot device.", 13, 10, 0

        times   510 - ($ - $$) db 0
        dw      0xAA55
