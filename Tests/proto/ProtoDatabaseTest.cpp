// Launcher database schema: names and order as the launcher writes them, both formats, defaults,
// enum ranges and unknown numbers.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "proto_database.pb.h"

namespace {

using google::protobuf::TextFormat;
using namespace proto_database;

// Checks the generated protobuf classes against the schema the launcher's database needs, through
// descriptors, serialised bytes and text. SampleDatabase fills an entry in each of the top-level
// lists it uses, with nested messages, enums and extreme numbers, and the round-trip test compares
// what comes back as bytes. The remaining tests build small messages or raw bytes of their own to
// pin down defaults, enum limits and what the parsers keep from input they do not fully accept.
Database SampleDatabase()
{
    Database db;
    ProductInstall* install = db.add_productinstall();
    install->set_uid("astravex2");
    install->set_productcode("ax2");
    UserSettings* settings = install->mutable_settings();
    settings->set_installpath("/Applications/Astravex II");
    settings->set_playregion("eu");
    settings->set_desktopshortcut(SHORTCUT_ALL_USERS);
    settings->set_startmenushortcut(SHORTCUT_USER);
    settings->set_languagesettings(LANGSETTING_ADVANCED);
    settings->set_gfx_override_tags("tags");
    settings->set_versionbranch("beta");
    LanguageSetting* language = settings->add_languages();
    language->set_language("enUS");
    language->set_option(LANGOPTION_TEXT_AND_SPEECH);
    BaseProductState* state = install->mutable_cachedproductstate()->mutable_baseproductstate();
    state->set_installed(true);
    state->set_currentversionstr("1.2.3.4");
    state->add_installedbuildconfig()->set_buildconfig("abc");
    state->add_completedinstallactions("shortcut");
    install->mutable_cachedproductstate()->mutable_backfillprogress()->set_backgrounddownload(true);
    // 2 to the power of 40 does not fit in 32 bits, so a narrower field would lose it in the round
    // trip.
    install->mutable_cachedproductstate()->mutable_updateprogress()->set_totaltodownload(1ull
                                                                                         << 40);
    install->mutable_productoperations()->set_activeoperation(OP_REPAIR);
    InstallHandshake* handshake = db.add_activeinstalls();
    handshake->set_product("mt3");
    handshake->mutable_settings()->set_installpath("/Applications/Morthane III");
    ActiveProcess* process = db.add_activeprocesses();
    process->set_processname("Agent");
    // A negative number shows that the field is signed.
    process->set_pid(-12);
    process->add_uri("agent://1");
    db.add_productconfigs()->set_metadatahash("ff00");
    db.mutable_downloadsettings()->set_backfilllimit(10);
    return db;
}

TEST(ProtoDatabase, SchemaDeclaresFifteenMessagesAndFourEnumsInOrder)
{
    const google::protobuf::FileDescriptor* file = Database::descriptor()->file();
    EXPECT_EQ(file->name(), "proto_database.proto");
    EXPECT_EQ(file->package(), "proto_database");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    const char* messages[] = {"LanguageSetting",   "UserSettings",     "InstallHandshake",
                              "BuildConfig",       "BaseProductState", "BackfillProgress",
                              "RepairProgress",    "UpdateProgress",   "CachedProductState",
                              "ProductOperations", "ProductInstall",   "ProductConfig",
                              "ActiveProcess",     "DownloadSettings", "Database"};
    // An ASSERT, because the loop below indexes the file's messages up to 14 and must not run past
    // a shorter list.
    ASSERT_EQ(file->message_type_count(), 15);
    for (int i = 0; i < 15; ++i) {
        const google::protobuf::Descriptor* message = file->message_type(i);
        EXPECT_EQ(message->name(), messages[i]);
        // protobuf makes a nested entry type for each map field, so a count of zero also means
        // that there are no maps.
        EXPECT_EQ(message->nested_type_count(), 0);
        EXPECT_EQ(message->oneof_decl_count(), 0);
        // With a required field, parsing a database that lacks it would fail; optional and
        // repeated fields let partly filled ones through.
        for (int f = 0; f < message->field_count(); ++f)
            EXPECT_FALSE(message->field(f)->is_required()) << message->field(f)->full_name();
    }
    const char* enums[] = {"LanguageOption", "LanguageSettingType", "ShortcutOption", "Operation"};
    ASSERT_EQ(file->enum_type_count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(file->enum_type(i)->name(), enums[i]);
    // field(8) counts declarations from zero, so this is the ninth one declared. FindFieldByNumber
    // below looks up the number used on the wire, which is a separate thing: changing it would
    // break files already written.
    EXPECT_EQ(UserSettings::descriptor()->field(8)->name(), "gfx_override_tags");
    EXPECT_EQ(UserSettings::descriptor()->FindFieldByNumber(4)->name(), "startmenuShortcut");
    EXPECT_EQ(BackfillProgress::descriptor()->FindFieldByNumber(2)->name(), "backgrounddownload");
}

TEST(ProtoDatabase, WireAndTextFormatRoundTrip)
{
    const Database original = SampleDatabase();

    std::string wire;
    ASSERT_TRUE(original.SerializeToString(&wire));
    Database fromWire;
    ASSERT_TRUE(fromWire.ParseFromString(wire));
    // Comparing the bytes covers every field set in the sample without naming each one.
    EXPECT_EQ(fromWire.SerializeAsString(), wire);
    EXPECT_EQ(fromWire.productinstall(0).settings().installpath(), "/Applications/Astravex II");

    std::string text;
    ASSERT_TRUE(TextFormat::PrintToString(original, &text));
    // The text format uses the schema's own spelling, capitals included, while the C++ accessors
    // are lower case. A field renamed in case alone would still compile against the accessors but
    // fail here.
    for (const char* name : {"productInstall", "installPath", "startmenuShortcut", "OP_REPAIR",
                             "SHORTCUT_ALL_USERS", "LANGOPTION_TEXT_AND_SPEECH", "activeInstalls"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    Database fromText;
    ASSERT_TRUE(TextFormat::ParseFromString(text, &fromText));
    // Going back to wire bytes shows that the text form lost nothing, the 64-bit total and the
    // negative pid included.
    EXPECT_EQ(fromText.SerializeAsString(), wire);

    // A hand-written text database parses with the launcher's spelling.
    Database handWritten;
    ASSERT_TRUE(TextFormat::ParseFromString(
        "productInstall { settings { installPath: \"/x\" } productOperations { activeOperation: "
        "OP_NONE } }",
        &handWritten));
    ASSERT_EQ(handWritten.productinstall_size(), 1);
    EXPECT_EQ(handWritten.productinstall(0).settings().installpath(), "/x");
    // OP_NONE is also the default, so the value alone would not show that the text was read; has_
    // tells a field that was set from one left out.
    EXPECT_TRUE(handWritten.productinstall(0).productoperations().has_activeoperation());
}

TEST(ProtoDatabase, DefaultsAndTheTenByteNegativeEnum)
{
    const ProductOperations operations;
    EXPECT_FALSE(operations.has_activeoperation());
    // An unset operation reads as OP_NONE, which is -1 and not 0, so code must not test it as if
    // zero meant none.
    EXPECT_EQ(operations.activeoperation(), OP_NONE);
    EXPECT_EQ(static_cast<int>(OP_NONE), -1);
    // The limits in DownloadSettings default to -1, while the downloadlimit of BackfillProgress,
    // checked below, defaults to 0. The same name does not mean the same default.
    EXPECT_EQ(DownloadSettings().downloadlimit(), -1);
    EXPECT_EQ(DownloadSettings().backfilllimit(), -1);
    EXPECT_EQ(BackfillProgress().downloadlimit(), 0u);
    EXPECT_EQ(UpdateProgress().totaltodownload(), 0u);
    EXPECT_EQ(UpdateProgress().downloadremaining(), 0u);
    EXPECT_EQ(UserSettings().desktopshortcut(), SHORTCUT_NONE);
    EXPECT_EQ(UserSettings().languagesettings(), LANGSETTING_NONE);
    EXPECT_EQ(LanguageSetting().option(), LANGOPTION_NONE);
    // An unset message field reads as the default instance.
    const ProductInstall install;
    EXPECT_FALSE(install.has_settings());
    EXPECT_FALSE(install.settings().has_installpath());
    // A set empty path counts as set.
    UserSettings empty;
    empty.set_installpath("");
    EXPECT_TRUE(empty.has_installpath());

    ProductOperations none;
    none.set_activeoperation(OP_NONE);
    const std::string bytes = none.SerializeAsString();
    // 0x08 is field 1 with wire type 0 (1 * 8 + 0). The 64 one-bits of -1 go out seven at a time:
    // nine bytes of 0xff carry 63 of them and the last 0x01 carries the one left over.
    const std::string expected("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
    EXPECT_EQ(bytes, expected); // tag, then -1 sign-extended to a ten-byte varint

    // Each pair of checks takes the last valid number and the one after it, so a value added to an
    // enum fails here until the limits are changed too. Operation also starts at -1, unlike
    // ShortcutOption, which refuses it.
    EXPECT_FALSE(Operation_IsValid(-2));
    EXPECT_TRUE(Operation_IsValid(-1));
    EXPECT_TRUE(Operation_IsValid(2));
    EXPECT_FALSE(Operation_IsValid(3));
    EXPECT_TRUE(LanguageOption_IsValid(3));
    EXPECT_FALSE(LanguageOption_IsValid(4));
    EXPECT_TRUE(LanguageSettingType_IsValid(3));
    EXPECT_FALSE(LanguageSettingType_IsValid(4));
    EXPECT_TRUE(ShortcutOption_IsValid(2));
    EXPECT_FALSE(ShortcutOption_IsValid(3));
    EXPECT_FALSE(ShortcutOption_IsValid(-1));
}

TEST(ProtoDatabase, OutOfRangeEnumAndUnknownFieldsAreKept)
{
    // Field 1 (activeOperation) = 7, then an unknown field 9 = 5.
    const std::string bytes("\x08\x07\x48\x05", 4);
    // 0x48 is field 9 with wire type 0 (9 * 8 + 0). The 7 lies above 2, the highest operation.
    ProductOperations operations;
    ASSERT_TRUE(operations.ParseFromString(bytes));
    // A proto2 enum is closed: the parser does not store a number it has no name for but moves it
    // to the unknown fields, so the operation looks unset.
    EXPECT_FALSE(operations.has_activeoperation());
    EXPECT_EQ(operations.activeoperation(), OP_NONE);
    const google::protobuf::UnknownFieldSet& unknown =
        operations.GetReflection()->GetUnknownFields(operations);
    ASSERT_EQ(unknown.field_count(), 2);
    EXPECT_EQ(unknown.field(0).number(), 1);
    EXPECT_EQ(unknown.field(0).varint(), 7u);
    EXPECT_EQ(unknown.field(1).number(), 9);
    EXPECT_EQ(unknown.field(1).varint(), 5u);
    // Unknown fields are written back in the order they were read, so a database from a program
    // with more operations survives being loaded and saved here.
    EXPECT_EQ(operations.SerializeAsString(), bytes);
}

TEST(ProtoDatabase, BadDatabaseKeepsWhatTheTextParserRead)
{
    Database empty;
    // Zero bytes are a valid message with nothing set, so an empty file parses and does not count
    // as damaged.
    ASSERT_TRUE(empty.ParseFromString(std::string()));
    EXPECT_EQ(empty.productinstall_size(), 0);

    // Neither wire format nor valid text format: the text parser's partial result stays.
    const std::string bytes = "productInstall { settings { installPath: \"/first\" } }\n"
                              "productInstall { settings { installPath: \"/second\" } }\n"
                              "productInstall { noSuchField: 1 }\n";
    Database db;
    // Read as wire data, "p" (0x70) is field 14 holding a varint, which "r" supplies. Then "o"
    // (0x6f) asks for wire type 7, which does not exist, and the parse fails.
    ASSERT_FALSE(db.ParseFromString(bytes));
    // The text parser clears db first, so leftovers of the wire attempt do not mix in. It stops at
    // noSuchField and leaves what it had read.
    EXPECT_FALSE(TextFormat::ParseFromString(bytes, &db));
    // At least two, since the third entry may have been added before its unknown field stopped the
    // parser.
    ASSERT_GE(db.productinstall_size(), 2);
    EXPECT_EQ(db.productinstall(0).settings().installpath(), "/first");
    EXPECT_EQ(db.productinstall(1).settings().installpath(), "/second");

    // Random bytes: no crash either way.
    std::string noise;
    // The same bytes on each run, so a failure can be repeated. 7919 is odd, so each run of 256
    // steps goes through all byte values once, starting 0x0d, 0xfc.
    for (int i = 0; i < 4096; ++i)
        noise += static_cast<char>((i * 7919 + 13) & 0xff);
    Database other;
    // Text is tried after the wire format fails, the same order as above. The result does not
    // matter here, just that both parsers return.
    if (!other.ParseFromString(noise))
        (void)TextFormat::ParseFromString(noise, &other);
}

} // namespace
