; Master boot record that the engine writes to a disk whose sector 0 has no boot signature.
;
; The BIOS loads it to 0000:7C00 with the boot drive in DL. It moves itself to 0000:0600, finds
; the one active primary partition, reads that partition's first sector to 0000:7C00 (INT 13h
; extended read when the BIOS offers it, else a CHS read from the table entry), checks the boot
; signature and jumps there with DL = the drive and DS:SI = the partition's table entry. A table
; with no active entry, with more than one, or with a boot flag other than 0 or 80h, a read that
; fails and a sector without the signature each end in a short text on the screen and a halt.
;
; Bytes 440 to 509 (disk signature and partition table) are left zero for the engine to fill;
; the code must end before byte 440.

        bits    16
        org     0x0600

LOAD_ADDRESS    equ 0x7C00
RUN_ADDRESS     equ 0x0600
TABLE           equ RUN_ADDRESS + 446
SIGNATURE       equ LOAD_ADDRESS + 510
READ_TRIES      equ 3

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOAD_ADDRESS
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, LOAD_ADDRESS        ; move out of the way of the sector we load
        mov     di, RUN_ADDRESS
        mov     cx, 256
        rep     movsw
        jmp     0:relocated

relocated:
        mov     [drive], dl

        ; Exactly one entry may carry the boot flag 80h; every other flag must be 0.
        mov     si, TABLE
        mov     cx, 4
        xor     bp, bp
.scan:
        mov     al, [si]
        test    al, al
        jz      .next
        cmp     al, 0x80
        jne     bad_table
        test    bp, bp
        jnz     bad_table
        mov     bp, si
.next:
        add     si, 16
        loop    .scan
        test    bp, bp
        jz      no_active

        ; Extended read when the BIOS has the extensions for this drive.
        mov     ah, 0x41
        mov     bx, 0x55AA
        mov     dl, [drive]
        int     0x13
        jc      chs_read
        cmp     bx, 0xAA55
        jne     chs_read
        test    cl, 1                   ; the packet interface is there
        jz      chs_read

        mov     ax, [bp + 8]            ; the entry's first sector (LBA, 32 bits)
        mov     [packet.lba], ax
        mov     ax, [bp + 10]
        mov     [packet.lba + 2], ax
        mov     di, READ_TRIES
.lba_try:
        mov     si, packet
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        jnc     loaded
        call    reset_drive
        dec     di
        jnz     .lba_try
        ; fall through: try the CHS address of the entry

chs_read:
        mov     di, READ_TRIES
.chs_try:
        mov     bx, LOAD_ADDRESS
        mov     dh, [bp + 1]            ; head
        mov     cx, [bp + 2]            ; sector (bits 0-5) and cylinder
        mov     dl, [drive]
        mov     ax, 0x0201              ; read one sector
        int     0x13
        jnc     loaded
        call    reset_drive
        dec     di
        jnz     .chs_try
        mov     si, msg_read_error
        jmp     fail

loaded:
        cmp     word [SIGNATURE], 0xAA55
        mov     si, msg_no_system
        jne     fail
        mov     si, bp                  ; DS:SI = the active entry, as boot sectors expect
        mov     dl, [drive]
        jmp     0:LOAD_ADDRESS

reset_drive:
        xor     ah, ah
        mov     dl, [drive]
        int     0x13
        ret

bad_table:
        mov     si, msg_bad_table
        jmp     fail
no_active:
        mov     si, msg_no_active

; Shows the NUL-terminated text at DS:SI and halts.
fail:
        lodsb
        test    al, al
        jz      .halt
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     fail
.halt:
        cli
        hlt
        jmp     .halt

drive:  db      0x80

packet:                                 ; INT 13h extended read: 1 sector to 0000:7C00
        db      16, 0
        dw      1
        dw      LOAD_ADDRESS, 0
.lba:   dd      0, 0

msg_bad_table:  db      "Invalid partition table", 13, 10, 0
msg_no_active:  db      "No active partition", 13, 10, 0
msg_read_error: db      "Error loading operating system", 13, 10, 0
msg_no_system:  db      "Missing operating system", 13, 10, 0

code_end:
%if code_end - start > 440
%error "boot code runs into the disk signature"
%endif
        times   510 - ($ - $$) db 0
        dw      0xAA55
