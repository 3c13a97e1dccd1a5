/*
 * Checks the table of send layouts. Each of its 36 kinds is tried in scan order for record size,
 * queued message length and a fault-free checkLayout, then pairs of kinds are compared span by
 * span to show which ones share a body and trailer. Single body fields and trailer divisions are
 * looked up by offset and width. Hand-built layouts with one fault each show that checkLayout
 * names both the fault and the kind. File names are mapped to kinds through sendLayoutForFileName.
 */
#include "message/layouts.h"

#include <QtTest>

#include <vector>

using namespace karvent;

namespace {

// Compares only the body spans, by offset and width, and the trailer widths in order; the prefix,
// record size and other members are ignored. Sizes are compared first so both loops index within
// both vectors.
bool sameBody(const SendLayout& a, const SendLayout& b) {
    if (a.body.size() != b.body.size() || a.trailer.size() != b.trailer.size()) return false;
    for (size_t i = 0; i < a.body.size(); ++i) {
        if (a.body[i].offset != b.body[i].offset || a.body[i].width != b.body[i].width) return false;
    }
    for (size_t i = 0; i < a.trailer.size(); ++i) {
        if (a.trailer[i] != b.trailer[i]) return false;
    }
    return true;
}

}  // namespace

class TestLayouts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Scan order, record size and bytes queued per record, as the send table needs them.
    void kinds_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("recordSize");
        QTest::addColumn<int>("messageLength");
        // One row per kind, in the order sendLayouts() must return them: prefix, record size and
        // message length. The message length is either the record size or two below it, as the
        // rows give.
        const struct {
            const char* prefix;
            int record;
            int message;
        } rows[] = {
            {"KE", 352, 350},        {"EX_RO", 2072, 2070},  {"EX_RC", 2072, 2070},  {"EX_RTO", 2072, 2070},
            {"EX_RT", 372, 370},     {"EX_RSO", 2072, 2070}, {"EX_JQR", 2072, 2070}, {"ID", 352, 350},
            {"ID_NEW", 352, 350},    {"AC", 352, 350},       {"IQ", 352, 352},       {"IQ_NEW", 352, 352},
            {"JQ", 352, 352},        {"YE", 352, 352},       {"YEK", 352, 352},      {"YER_CR", 352, 352},
            {"YER_NHR", 352, 352},   {"IX", 352, 352},       {"IXK", 352, 352},      {"INQ", 352, 352},
            {"V_RECVR", 352, 350},   {"V_TRSUMBR", 352, 350}, {"V_TRSUM", 352, 350}, {"V_YEK", 352, 352},
            {"V_YEKNew", 352, 352},  {"BO", 352, 350},       {"BOK", 352, 350},      {"BI", 352, 350},
            {"P_JE", 352, 350},      {"JE", 352, 350},       {"EXRS", 352, 352},     {"EL_BD", 352, 350},
            {"EX_DF", 2072, 2070},   {"EL_BDS", 352, 350},   {"EL_CUSK", 352, 350},  {"EX_RGK", 2072, 2070},
        };
        // Each row's position is its index in this table, so KE expects index 0 and EX_RGK index
        // 35; inserting a row shifts every later position.
        int position = 0;
        for (const auto& r : rows) QTest::newRow(r.prefix) << position++ << r.record << r.message;
    }
    void kinds() {
        QFETCH(int, position);
        QFETCH(int, recordSize);
        QFETCH(int, messageLength);
        // The data tag doubles as the prefix, so row names must be spelled exactly as the layouts
        // spell their prefixes.
        const QString prefix = QString::fromLatin1(QTest::currentDataTag());
        const auto all = sendLayouts();
        // Must equal the number of rows above; adding a kind means a new row and a new count here.
        QCOMPARE(all.size(), size_t(36));
        QCOMPARE(QString::fromLatin1(all[static_cast<size_t>(position)].prefix), prefix);
        // The lookup by prefix is checked apart from the position, so a kind must be both placed
        // right and found by name.
        const SendLayout* k = sendLayoutFor(prefix);
        QVERIFY(k);
        QCOMPARE(k->recordSize, recordSize);
        QCOMPARE(k->messageLength(), messageLength);
        // Every kind covers its record exactly: header, body, trailer, line end.
        QCOMPARE(checkLayout(*k), QString());
    }

    // Kinds read with one layout must keep reading alike; kinds with their own must not
    // have been copied from a neighbour.
    void sharedLayouts_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        // Rows marked true must compare equal under sameBody; rows marked false must differ in at
        // least one span or trailer width.
        QTest::newRow("YE YEK") << "YE" << "YEK" << true;
        QTest::newRow("YE YER_CR") << "YE" << "YER_CR" << true;
        QTest::newRow("YE YER_NHR") << "YE" << "YER_NHR" << true;
        QTest::newRow("KE P_JE") << "KE" << "P_JE" << true;
        QTest::newRow("KE JE") << "KE" << "JE" << true;
        QTest::newRow("EX_RO EX_DF") << "EX_RO" << "EX_DF" << true;
        QTest::newRow("IX IXK") << "IX" << "IXK" << true;
        QTest::newRow("V_TRSUM V_TRSUMBR") << "V_TRSUM" << "V_TRSUMBR" << true;
        QTest::newRow("BO BOK") << "BO" << "BOK" << true;
        QTest::newRow("YE V_YEK") << "YE" << "V_YEK" << false;
        QTest::newRow("V_YEK V_YEKNew") << "V_YEK" << "V_YEKNew" << false;
        QTest::newRow("IQ IQ_NEW") << "IQ" << "IQ_NEW" << false;
        QTest::newRow("ID ID_NEW") << "ID" << "ID_NEW" << false;
        QTest::newRow("ID INQ") << "ID" << "INQ" << false;
    }
    void sharedLayouts() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(sameBody(*sendLayoutFor(a), *sendLayoutFor(b)), same);
    }

    // Fields that the layouts give in short forms ("eleven fields of 35", "as IQ up to"),
    // and trailer divisions that differ from the common 1, 3, 46.
    void fieldsSpelledOut_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("width");
        // IQ_NEW's two extra fields run 244..264 and 264..300, contiguous since 244 + 20 = 264.
        QTest::newRow("IQ_NEW after IQ's part") << "IQ_NEW" << 244 << 20;
        QTest::newRow("IQ_NEW last") << "IQ_NEW" << 264 << 36;
        // The eleventh field of 35 starts at 523 and ends at 558, where a one-byte field follows.
        QTest::newRow("EX_RGK eleventh of 35") << "EX_RGK" << 523 << 35;
        QTest::newRow("EX_RGK after them") << "EX_RGK" << 558 << 1;
        QTest::newRow("EXRS seventh of 9") << "EXRS" << 200 << 9;
        QTest::newRow("EXRS eighth of 8") << "EXRS" << 281 << 8;
        QTest::newRow("EX_RT last pair") << "EX_RT" << 229 << 14;
        QTest::newRow("V_TRSUM last pair") << "V_TRSUM" << 223 << 13;
    }
    void fieldsSpelledOut() {
        QFETCH(QString, prefix);
        QFETCH(int, offset);
        QFETCH(int, width);
        const SendLayout* k = sendLayoutFor(prefix);
        QVERIFY(k);
        bool found = false;
        // A field passes only if one body span has exactly this offset and width; a span split in
        // two or merged with a neighbour fails.
        for (const FieldSpan& f : k->body) found = found || (f.offset == offset && f.width == width);
        QVERIFY2(found, qPrintable(QStringLiteral("no field %1/%2").arg(offset).arg(width)));
    }

    void trailers_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QList<int>>("widths");
        // Every trailer here sums to 50, for example 1 + 3 + 3 + 7 + 36 and 1 + 3 + 7 + 39; only
        // the division differs.
        QTest::newRow("KE") << "KE" << QList<int>{1, 3, 46};
        QTest::newRow("EX_RT one piece") << "EX_RT" << QList<int>{50};
        QTest::newRow("EX_RSO") << "EX_RSO" << QList<int>{1, 3, 3, 7, 36};
        QTest::newRow("ID") << "ID" << QList<int>{1, 3, 3, 43};
        QTest::newRow("BO") << "BO" << QList<int>{1, 3, 7, 39};
        QTest::newRow("YE") << "YE" << QList<int>{1, 3, 3, 7, 36};
    }
    void trailers() {
        QFETCH(QString, prefix);
        QFETCH(QList<int>, widths);
        const SendLayout* k = sendLayoutFor(prefix);
        QVERIFY(k);
        // Compared as the full ordered list, so an extra piece or a swapped pair fails even when
        // the sum is unchanged.
        QCOMPARE(QList<int>(k->trailer.begin(), k->trailer.end()), widths);
    }

    // The check must see each kind of fault, and say where it is.
    void checkFindsFaults_data() {
        QTest::addColumn<QList<int>>("body");  // offset, width, offset, width, ...
        QTest::addColumn<QList<int>>("trailer");
        QTest::addColumn<int>("recordSize");
        QTest::addColumn<QString>("fault");    // part of the description; empty: no fault

        // In the sound row the body runs 120..150 and 150..300, the trailer 300..350 (1 + 3 + 46)
        // and the line end 350..352, so the body must start at 120 and end where the trailer
        // begins.
        QTest::newRow("sound") << QList<int>{120, 30, 150, 150} << QList<int>{1, 3, 46} << 352 << QString();
        QTest::newRow("gap") << QList<int>{120, 30, 152, 148} << QList<int>{1, 3, 46} << 352
                             << QStringLiteral("gap at 150..152");
        QTest::newRow("overlap") << QList<int>{120, 30, 148, 152} << QList<int>{1, 3, 46} << 352
                                 << QStringLiteral("overlap at 148..150");
        // Here the body ends at 150 + 140 = 290, ten bytes short of the trailer at 300; the long
        // case ends at 310 and overlaps it.
        QTest::newRow("body short") << QList<int>{120, 30, 150, 140} << QList<int>{1, 3, 46} << 352
                                    << QStringLiteral("gap at 290..300 before the trailer");
        QTest::newRow("body long") << QList<int>{120, 30, 150, 160} << QList<int>{1, 3, 46} << 352
                                   << QStringLiteral("overlap at 300..310");
        QTest::newRow("body late") << QList<int>{121, 179} << QList<int>{1, 3, 46} << 352
                                   << QStringLiteral("gap at 120..121");
        QTest::newRow("zero width") << QList<int>{120, 0, 120, 180} << QList<int>{1, 3, 46} << 352
                                    << QStringLiteral("width 0");
        // A trailer of 1 + 3 + 45 ends at 349, one byte before the line end; 1 + 3 + 3 + 46 runs
        // to 353 and overlaps it.
        QTest::newRow("trailer short") << QList<int>{120, 180} << QList<int>{1, 3, 45} << 352
                                       << QStringLiteral("gap at 349..350 before the line end");
        QTest::newRow("trailer long") << QList<int>{120, 180} << QList<int>{1, 3, 3, 46} << 352
                                      << QStringLiteral("overlap at 350..353");
        // Spans that are sound for a 352-byte record fail when the record size is 350, and the
        // fault quotes that size.
        QTest::newRow("record size") << QList<int>{120, 180} << QList<int>{1, 3, 46} << 350
                                     << QStringLiteral("record size 350");
    }
    void checkFindsFaults() {
        QFETCH(QList<int>, body);
        QFETCH(QList<int>, trailer);
        QFETCH(int, recordSize);
        QFETCH(QString, fault);
        std::vector<FieldSpan> spans;
        // Reads the flat list as offset/width pairs; an odd last value would be skipped by the i +
        // 1 bound.
        for (int i = 0; i + 1 < body.size(); i += 2) spans.push_back({body[i], body[i + 1]});
        const std::vector<int> pieces(trailer.begin(), trailer.end());
        const SendLayout k{"TEST", 350, recordSize, false, spans, pieces};
        const QString found = checkLayout(k);
        if (fault.isEmpty()) {
            QCOMPARE(found, QString());
        } else {
            // Only part of the description is fixed, but it must start with the layout's prefix so
            // each fault names its kind.
            QVERIFY2(found.contains(fault), qPrintable(found));
            QVERIFY2(found.startsWith(QLatin1String("TEST")), qPrintable(found));
        }
    }

    void kindOfFileName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("prefix");  // empty: not a request file

        QTest::newRow("YE") << "YE20240105.dat" << "YE";
        // Where one prefix begins another, the longer one wins: YEK20240105 is YEK, not YE.
        QTest::newRow("YEK, not YE") << "YEK20240105_1.dat" << "YEK";
        QTest::newRow("EX_RTO, not EX_RT") << "EX_RTO20240105.dat" << "EX_RTO";
        QTest::newRow("EX_RT") << "EX_RT20240105.dat" << "EX_RT";
        QTest::newRow("P_JE") << "P_JE20240105.dat" << "P_JE";
        QTest::newRow("JE") << "JE20240105_002.dat" << "JE";
        QTest::newRow("ID_NEW, not ID") << "ID_NEW20240105.dat" << "ID_NEW";
        QTest::newRow("V_TRSUMBR, not V_TRSUM") << "V_TRSUMBR20240105.dat" << "V_TRSUMBR";
        QTest::newRow("V_TRSUM") << "V_TRSUM20240105.dat" << "V_TRSUM";
        QTest::newRow("V_YEKNew, not V_YEK") << "V_YEKNew20240105.dat" << "V_YEKNew";
        QTest::newRow("EL_BDS, not EL_BD") << "EL_BDS20240105.dat" << "EL_BDS";
        QTest::newRow("YER_NHR") << "YER_NHR20240105.dat" << "YER_NHR";
        QTest::newRow("EX_RGK") << "EX_RGK20240105.dat" << "EX_RGK";
        // Matching ignores case, yet the result is the table's own prefix in its own case.
        QTest::newRow("case ignored") << "v_yeknew20240105.DAT" << "V_YEKNew";
        // Only the last path component is read, and text after .dat, such as the suffix on a file
        // moved to Sent, is allowed.
        QTest::newRow("in a folder") << "/srv/relay/Send/KE20240105_001.dat" << "KE";
        QTest::newRow("moved to Sent") << "KE20240105_001.dat_20240105093015123" << "KE";
        // A prefix must be followed directly by eight digits: YER20240105 is not YE, since R
        // follows, and there is no YER kind.
        QTest::newRow("receive file") << "YER20240105.dat" << "";
        QTest::newRow("receive file V_YEKR") << "V_YEKR20240105.dat" << "";
        QTest::newRow("seven digits") << "KE2024010.dat" << "";
        QTest::newRow("separator before date") << "KE_20240105.dat" << "";
        QTest::newRow("prefix not at start") << "XKE20240105.dat" << "";
        // The date in the folder name does not count: KE.dat has no digits after KE.
        QTest::newRow("folder carries the date") << "YE20240105/KE.dat" << "";
        QTest::newRow("empty") << "" << "";
    }
    void kindOfFileName() {
        QFETCH(QString, name);
        QFETCH(QString, prefix);
        const SendLayout* k = sendLayoutForFileName(name);
        // No match gives a null pointer, shown here as an empty prefix.
        QCOMPARE(k ? QString::fromLatin1(k->prefix) : QString(), prefix);
    }
};

QTEST_GUILESS_MAIN(TestLayouts)
#include "test_layouts.moc"
