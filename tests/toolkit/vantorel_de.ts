<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The toolkit's own texts in German, compiled by the translation tests. -->
<TS version="2.1" language="de">
<context>
    <name>Iconify</name>
    <message>
        <source>Previous page</source>
        <translation>Vorherige Seite</translation>
    </message>
    <message>
        <source>Next page</source>
        <translation>Nächste Seite</translation>
    </message>
    <message>
        <source>First page</source>
        <translation>Erste Seite</translation>
    </message>
    <message>
        <source>Last page</source>
        <translation>Letzte Seite</translation>
    </message>
    <message>
        <source>Icon</source>
        <translation>Symbol</translation>
    </message>
</context>
<context>
    <name>PageJump</name>
    <message>
        <source>Go to page</source>
        <translation>Gehe zu Seite</translation>
    </message>
    <message>
        <source>Pages 1 to %1; type a page number and press Enter</source>
        <translation>%1 Seiten; Seitenzahl eingeben und Eingabetaste drücken</translation>
    </message>
    <message>
        <source>Go to page (1-%1), Enter to go</source>
        <translation>Zu einer der %1 Seiten springen: Zahl und Eingabetaste</translation>
    </message>
    <message>
        <source>of %1</source>
        <translation>von %1</translation>
    </message>
    <message>
        <source>page %1 of %2</source>
        <translation>Seite %1 von %2</translation>
    </message>
</context>
<context>
    <name>TablePagination</name>
    <message>
        <source>pagination</source>
        <translation>Seitennavigation</translation>
    </message>
</context>
</TS>
