; Boot code of FAT volumes: finds the loader file in the root directory, loads the whole file
; by its cluster chain and starts it.
;
; Assembled four times: FAT32=0 gives one FAT12/16 boot sector, FAT32=1 the three FAT32 boot
; sectors (the boot sector, an FSInfo sector whose counts say "unknown", and the sector that holds
; the rest of the code); NT=0 loads "IO      SYS", NT=1 "NTLDR      ". The BPB bytes stay zero:
; the formatter writes them.
;
; The loader is read to 2000:0000 (at most 448 KB) and entered there with DL = the BIOS drive
; number and the boot sector with its BPB at 0000:7C00. Reads use the BIOS's LBA calls, and the BPB's
; geometry where those fail. Any failure shows the name, waits for a key and hands the boot
; back to the firmware (INT 19h).
;
; Memory: 0500 one directory sector, 0700 two FAT sectors, 7BF0 variables, stack below them.

        cpu     386
        bits    16
        org     0x7C00

%ifndef FAT32
%define FAT32 0
%endif
%ifndef NT
%define NT 0
%endif

DIR_SEG         equ 0x0050
FAT_SEG         equ 0x0070
FAT_BUF         equ 0x0700
LOAD_SEG        equ 0x2000
LOAD_LIMIT      equ 0x9000          ; the loader ends below 9000:0000

; BPB fields, from the boot sector's start (BP).
BPB_SPC         equ 13
BPB_RESERVED    equ 14
BPB_FATS        equ 16
BPB_ROOTENTS    equ 17
BPB_TOTAL16     equ 19
BPB_SPF16       equ 22
BPB_SPT         equ 24
BPB_HEADS       equ 26
BPB_HIDDEN      equ 28
BPB_TOTAL32     equ 32
BPB_SPF32       equ 36
BPB_EXTFLAGS    equ 40
BPB_ROOTCLUS    equ 44

; Variables below the boot sector.
V_FAT           equ -4              ; first sector of the FAT in use (FAT32)
V_DATA          equ -12             ; first data sector
V_FAT12         equ -13             ; nonzero on FAT12
V_DRIVE         equ -15
V_GUARD         equ -18             ; clusters left to walk in the root (FAT32)

; ---------------------------------------------------------------- sector 0
%if FAT32
        jmp     short start         ; EB 58
        nop
        db      "MSWIN4.1"
        times   90 - ($ - $$) db 0
%else
        jmp     short start         ; EB 3C
        nop
        db      "MSWIN4.0"
        times   62 - ($ - $$) db 0
%endif

start:
        xor     ax, ax
        mov     ds, ax
        mov     bp, 0x7C00
        mov     ss, ax              ; no interrupt comes between these two
        lea     sp, [bp-32]
        cld
        mov     [bp+V_DRIVE], dl
%if FAT32
        ; The rest of the code is in sector 2.
        push    word 0x0800
        pop     es
        mov     eax, 2
        mov     cx, 1
        call    read
        cmp     word [0x8000 + 510], 0xAA55
        jne     fail
        jmp     main32
%else
        ; FAT, root and data start; FAT12 when the data area has fewer than 4,085 clusters.
        movzx   eax, word [bp+BPB_RESERVED]
        movzx   edx, word [bp+BPB_SPF16]
        movzx   cx, byte [bp+BPB_FATS]
.fats:  add     eax, edx
        loop    .fats
        push    eax                 ; the root's first sector
        movzx   ecx, word [bp+BPB_ROOTENTS]
        add     cx, 15
        shr     cx, 4
        add     eax, ecx
        mov     [bp+V_DATA], eax
        movzx   ebx, word [bp+BPB_TOTAL16]
        test    bx, bx
        jnz     .total
        mov     ebx, [bp+BPB_TOTAL32]
.total: sub     ebx, eax
        movzx   eax, byte [bp+BPB_SPC]
        imul    eax, eax, 4085
        cmp     ebx, eax
        setb    [bp+V_FAT12]
        ; The root directory, one sector at a time.
        pop     eax
.root:  push    cx
        push    word DIR_SEG
        pop     es
        mov     cx, 1
        call    read
        call    scan
        pop     cx
        jc      fail
        inc     eax
        loop    .root
%endif

fail:   mov     si, message
.print: lodsb
        test    al, al
        jz      .wait
        mov     ah, 0x0E
        xor     bx, bx
        int     0x10
        jmp     short .print
.wait:  cbw                         ; AL is 0: wait for a key
        int     0x16
        int     0x19

%if FAT32 == 0
; Looks for the loader in the directory sector at DIR_SEG:0000. Found: loads it. Otherwise
; returns, with carry set when the directory ended there.
scan:   push    word DIR_SEG
        pop     es
        xor     di, di
.entry: cmp     byte [es:di], 0
        je      .end
        mov     si, name
        mov     cx, 11
        push    di
        repe    cmpsb
        pop     di
        jne     .skip
        test    byte [es:di+11], 0x18   ; neither a directory nor a label
        jz      found
.skip:  add     di, 32
        cmp     di, 512
        jb      .entry
        ret
.end:   stc
        ret

found:  movzx   esi, word [es:di+26]
%endif

; Loads the chain that starts at ESI and jumps to the loader.
load:   lea     sp, [bp-32]
        push    word LOAD_SEG
        pop     es
.cluster:
        cmp     esi, 2
        jb      fail
        call    cluster_sector
        mov     dx, es
        cmp     dx, LOAD_LIMIT
        jae     fail
        call    read
        call    next
        jc      .cluster
        mov     dl, [bp+V_DRIVE]
        jmp     LOAD_SEG:0

; EAX = the first sector of cluster ESI, CX = sectors per cluster.
cluster_sector:
        lea     eax, [esi-2]
        movzx   ecx, byte [bp+BPB_SPC]
        mul     ecx
        add     eax, [bp+V_DATA]
        ret

; Reads CX (> 0) sectors from partition-relative sector EAX to ES:0000 on and leaves ES at the
; paragraph behind them; keeps the other registers.
read:   pushad
.next:  pushad
        add     eax, [bp+BPB_HIDDEN]
        push    dword 0
        push    eax
        push    es
        push    word 0
        push    word 1
        push    word 16
        mov     si, sp
        mov     ah, 0x42
        mov     dl, [bp+V_DRIVE]
        int     0x13
        mov     eax, [si+8]
        lea     sp, [si+16]
        jnc     .done
        ; No LBA calls, or the call failed: by cylinder, head and sector.
        xor     edx, edx
        movzx   ecx, word [bp+BPB_SPT]
        div     ecx                 ; EAX = track, DX = sector - 1
        push    dx
        xor     edx, edx
        mov     cx, [bp+BPB_HEADS]
        div     ecx                 ; EAX = cylinder, DX = head
        pop     cx
        inc     cx
        cmp     eax, 1023
        ja      fail
        mov     ch, al
        shl     ah, 6
        or      cl, ah
        mov     dh, dl
        mov     dl, [bp+V_DRIVE]
        xor     bx, bx
        mov     ax, 0x0201
        int     0x13
.done:  popad
        jc      fail
        inc     eax
        mov     dx, es
        add     dx, 32
        mov     es, dx
        loop    .next
        popad
        ret

%if FAT32 == 0
; ESI = the cluster after ESI with carry set; carry clear at the end of the chain.
next:   push    es
        mov     eax, esi
        cmp     byte [bp+V_FAT12], 0
        je      .w16
        shr     eax, 1
        add     eax, esi
        jmp     short .at
.w16:   add     eax, eax
.at:    mov     bx, ax
        and     bx, 511
        shr     eax, 9              ; at most 255: the FAT is the first one
        add     ax, [bp+BPB_RESERVED]
        push    word FAT_SEG
        pop     es
        mov     cx, 2
        call    read
        pop     es
        mov     ax, [bx+FAT_BUF]
        cmp     byte [bp+V_FAT12], 0
        je      .f16
        test    si, 1
        jz      .even
        shr     ax, 4
.even:  and     ah, 0x0F
        cmp     ax, 0x0FF7
        jmp     short .test
.f16:   cmp     ax, 0xFFF7
.test:  jae     .end                ; carry clear
        movzx   esi, ax             ; carry set by the compare
.end:   ret
%endif

message:
        db      13, 10
name:
%if NT
        db      "NTLDR      "
%else
        db      "IO      SYS"
%endif
        db      13, 10, 0

        times   510 - ($ - $$) db 0
        dw      0xAA55

%if FAT32
; ---------------------------------------------------------------- sector 1: FSInfo
sector1:
        dd      0x41615252
        times   484 - ($ - sector1) db 0
        dd      0x61417272
        dd      0xFFFFFFFF          ; free clusters: unknown
        dd      0xFFFFFFFF          ; next free cluster: unknown
        times   508 - ($ - sector1) db 0
        dd      0xAA550000

; ---------------------------------------------------------------- sector 2
main32:
        ; The FAT in use (the first, or the one the extension flags name) and the data start.
        movzx   eax, word [bp+BPB_RESERVED]
        mov     ebx, [bp+BPB_SPF32]
        mov     cx, [bp+BPB_EXTFLAGS]
        test    cl, 0x80
        jz      .mirrored
        and     ecx, 0x0F
        imul    ecx, ebx
        add     eax, ecx
.mirrored:
        mov     [bp+V_FAT], eax
        movzx   eax, byte [bp+BPB_FATS]
        imul    eax, ebx
        movzx   ecx, word [bp+BPB_RESERVED]
        add     eax, ecx
        mov     [bp+V_DATA], eax
        ; The root directory's chain, one sector at a time.
        mov     esi, [bp+BPB_ROOTCLUS]
        mov     word [bp+V_GUARD], 0
.cluster:
        dec     word [bp+V_GUARD]
        jz      fail
        cmp     esi, 2
        jb      fail
        call    cluster_sector
.sector:
        push    cx
        push    word DIR_SEG
        pop     es
        mov     cx, 1
        call    read
        call    scan
        pop     cx
        jc      fail
        inc     eax
        loop    .sector
        call    next
        jc      .cluster
        jmp     fail

found:  mov     si, [es:di+20]
        shl     esi, 16
        mov     si, [es:di+26]
        jmp     load

; As in the FAT12/16 boot sector.
scan:   push    esi
        push    word DIR_SEG
        pop     es
        xor     di, di
.entry: cmp     byte [es:di], 0
        je      .end
        mov     si, name
        mov     cx, 11
        push    di
        repe    cmpsb
        pop     di
        jne     .skip
        test    byte [es:di+11], 0x18
        jz      found
.skip:  add     di, 32
        cmp     di, 512
        jb      .entry
        pop     esi
        ret
.end:   pop     esi
        stc
        ret

; ESI = the cluster after ESI with carry set; carry clear at the end of the chain.
next:   push    es
        mov     eax, esi
        mov     bx, ax
        and     bx, 127
        shl     bx, 2
        shr     eax, 7
        add     eax, [bp+V_FAT]
        push    word FAT_SEG
        pop     es
        mov     cx, 1
        call    read
        pop     es
        mov     eax, [bx+FAT_BUF]
        and     eax, 0x0FFFFFFF
        cmp     eax, 0x0FFFFFF7
        jae     .end                ; carry clear
        mov     esi, eax            ; carry set by the compare
.end:   ret

        times   1024 + 510 - ($ - $$) db 0
        dw      0xAA55
%endif
