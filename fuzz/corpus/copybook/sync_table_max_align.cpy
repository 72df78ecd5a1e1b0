       01 F1-REC.
        02 F1-X PIC X(97).
        02 F1-E OCCURS 3.
        03 F1-D PIC X.
        03 F1-S8 COMP-2 SYNC.
        03 F1-S2 PIC S9(4) COMP SYNC.
        03 F1-L PIC X.
