      *> CALLs LIBPATHPGM, which is in no CODE_PREFIX directory: libcob's
      *> own search (COB_LIBRARY_PATH) finds it.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. VIAPATH.
       PROCEDURE DIVISION.
           CALL "LIBPATHPGM"
           GOBACK.
