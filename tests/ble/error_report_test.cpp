/*
 * Checks how an error becomes two console lines, "traceback:" and "Error:", followed by a result
 * signal carrying a DataPair. Both outputs are optional: a report can go out without a sink or
 * with a null carrier, and the other output still works.
 */
#include "ble/error_report.h"
#include "ble/errors.h"
#include "ble/shared_state.h"

#include <gtest/gtest.h>

namespace {

using namespace ble;

TEST(ErrorReport, EmitsTheErrorPairWithTheMessageIntact)
{
    WorkSignals dataChanged;
    std::vector<QVariant> got;
    QObject::connect(&dataChanged, &WorkSignals::result, [&](const QVariant &v) { got.push_back(v); });

    emitErrorReport(TimeoutError("Error, Erasing timeout"), &dataChanged);
    ASSERT_EQ(got.size(), 1u);
    const DataPair pair = got[0].value<DataPair>();
    EXPECT_EQ(pair, DataPair::error("Error, Erasing timeout"));
    // The prefix is added even though the message already starts with "Error, "; the two are not
    // merged.
    EXPECT_EQ(pair.values.at(1).toString(), QStringLiteral("Error: Error, Erasing timeout"));
}

TEST(ErrorReport, SinkGetsBothLinesBeforeThePair)
{
    WorkSignals dataChanged;
    QStringList events;
    // The signal and the sink append to the same list, which is what makes their order visible.
    // The third entry is the pair's text, equal to the second line.
    QObject::connect(&dataChanged, &WorkSignals::result,
        [&](const QVariant &v) { events << v.value<DataPair>().values.at(1).toString(); });
    const ConsoleSink sink = [&](const QString &line) { events << line; };

    emitErrorReport(QStringLiteral("ble::TransportError: link lost (while serving a job)"),
        QStringLiteral("link lost"), &dataChanged, sink);
    EXPECT_EQ(events,
        (QStringList { "traceback: ble::TransportError: link lost (while serving a job)", "Error: link lost",
            "Error: link lost" }));
}

TEST(ErrorReport, NoCarrierStillWritesTheLines)
{
    QStringList lines;
    emitErrorReport(QStringLiteral("d"), QStringLiteral("m"), nullptr, [&](const QString &l) { lines << l; });
    EXPECT_EQ(lines, (QStringList { "traceback: d", "Error: m" }));
}

TEST(ErrorReport, DiagnosticNamesTheErrorType)
{
    const QString d = describeError(TransportError("link lost"));
    EXPECT_TRUE(d.contains(QStringLiteral("TransportError"))) << d.toStdString();
    EXPECT_TRUE(d.endsWith(QStringLiteral("link lost")));
}

} // namespace
