/*
 * Exercises the message codec and the error registry through their public calls. The codec tests
 * each start from a registry or amino table of their own, so a registration made in one cannot
 * help another, while JSON and binary conversion need no registry at all. Most messages come from
 * one helper and are packed, printed or signed for, then compared by serialized bytes. The error
 * test differs in that its registrations outlive the test body. Exact error texts are compared in
 * several places, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/codec.h"
#include "chain/errors.h"
#include "cosmos/authz/v1beta1/tx.pb.h"
#include "cosmos/bank/v1beta1/tx.pb.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"

namespace korvel::chain {
namespace {

namespace bank = cosmos::bank::v1beta1;

// The sender is stored unchecked, so tests can pass "f" or an empty string where the address
// itself is beside the point or is meant to fail.
bank::MsgSend send(const std::string& from) {
  bank::MsgSend m;
  m.set_from_address(from);
  // Parentheses matter here: Bytes(20, 2) is twenty bytes of value 2, while braces would give the
  // two bytes 20 and 2.
  m.set_to_address(accAddressToBech32(Bytes(20, 2)));
  auto* c = m.add_amount();
  c->set_denom("akvl");
  c->set_amount("5");
  return m;
}

TEST(Codec, AnyPacksUnderSlashFullNameAndUnpacksOnlyRegisteredTypes) {
  InterfaceRegistry reg;
  reg.registerMsgService("cosmos.bank.v1beta1.Msg");
  auto m = send(accAddressToBech32(Bytes(20, 1)));
  auto any = packAny(m);
  EXPECT_EQ(any.type_url(), "/cosmos.bank.v1beta1.MsgSend");
  EXPECT_EQ(typeUrlOf(m), "/cosmos.bank.v1beta1.MsgSend");

  auto back = reg.unpackAny(any, kMsgInterface);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->SerializeAsString(), m.SerializeAsString());

  // The URL is registered, but only under the message interface. Lookup goes by the pair of
  // interface and URL, so the same Any is refused here.
  auto wrongIface = reg.unpackAny(any, kAuthorizationInterface);
  ASSERT_FALSE(wrongIface);
  EXPECT_TRUE(wrongIface.error().is(kErrInvalidType));
  EXPECT_EQ(wrongIface.error().text(),
            "no concrete type registered for type URL /cosmos.bank.v1beta1.MsgSend against "
            "interface cosmos.authz.v1beta1.Authorization: invalid type");

  // The type still matches, so the failure has to come from parsing: both bytes have the varint
  // continuation bit set and the field tag never ends. That gives a decode error instead of an
  // invalid type.
  any.set_value("\xff\xff");
  EXPECT_TRUE(reg.unpackAny(any, kMsgInterface).error().is(kErrTxDecode));
  google::protobuf::Any unknown;
  unknown.set_type_url("/cosmos.bank.v1beta1.MsgNope");
  EXPECT_FALSE(reg.unpackAny(unknown, kMsgInterface));
}

TEST(Codec, ServiceRegistrationListsEveryRequestType) {
  InterfaceRegistry reg;
  reg.registerMsgService("cosmos.authz.v1beta1.Msg");
  // The comparison covers order too: MsgGrant comes before MsgExec, which is not alphabetical.
  EXPECT_EQ(reg.implementations(kMsgInterface),
            (std::vector<std::string>{"/cosmos.authz.v1beta1.MsgGrant",
                                      "/cosmos.authz.v1beta1.MsgExec"}));
  EXPECT_EQ(reg.msgServices(), (std::vector<std::string>{"cosmos.authz.v1beta1.Msg"}));
  EXPECT_THROW(reg.registerMsgService("korvel.nothing.v1.Msg"), std::logic_error);
  // A single type can be registered without a service. It counts for the named interface alone, as
  // the two checks below show.
  reg.registerImplementation(kFeeAllowanceInterface,
                             cosmos::feegrant::v1beta1::BasicAllowance::default_instance());
  EXPECT_TRUE(reg.implements(kFeeAllowanceInterface, "/cosmos.feegrant.v1beta1.BasicAllowance"));
  EXPECT_FALSE(reg.implements(kMsgInterface, "/cosmos.feegrant.v1beta1.BasicAllowance"));
  EXPECT_NE(reg.prototype("/cosmos.authz.v1beta1.MsgExec"), nullptr);
}

TEST(Codec, SignersComeFromTheRegisteredFields) {
  InterfaceRegistry reg;
  reg.registerMsg(bank::MsgSend::default_instance(), {"from_address"});
  Bytes alice(20, 1);
  // The signer comes back as the raw 20 address bytes, decoded from the bech32 text in
  // from_address.
  auto s = reg.signers(send(accAddressToBech32(alice)));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<Bytes>{alice}));

  struct Case {
    std::string from;
    std::string err;
  };
  // Each expected text reads from the outside in: the field, the cause, then the registered error
  // that is() matches.
  const std::vector<Case> cases = {
      {"", "signer field from_address: empty address string is not allowed: invalid address"},
      {"cosmos1qyqszqgpqyqszqgpqyqszqgpqyqszqgpjnp7du",
       "signer field from_address: invalid bech32 prefix; expected korvel, got cosmos: invalid "
       "address"},
  };
  for (const auto& c : cases) {
    auto r = reg.signers(send(c.from));
    ASSERT_FALSE(r) << c.from;
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_TRUE(r.error().is(kErrInvalidAddress));
  }
  // A message without a signer table cannot be signed for.
  auto none = reg.signers(cosmos::authz::v1beta1::MsgExec{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no signer fields registered for cosmos.authz.v1beta1.MsgExec: invalid type");
  // Registering accepts the field name; the refusal comes later, when signers() reads the field.
  reg.registerSignerFields("cosmos.authz.v1beta1.MsgExec", {"msgs"});
  EXPECT_FALSE(reg.signers(cosmos::authz::v1beta1::MsgExec{}));  // not a text field
}

TEST(Codec, AminoNamesAreUniqueAndSealable) {
  AminoCodec amino;
  amino.registerConcrete<bank::MsgSend>("test/MsgSend");
  amino.registerConcrete<cosmos::authz::v1beta1::MsgExec>("test/MsgExec");
  // Uniqueness holds in both directions: a name cannot serve a second type, and below, a type
  // cannot take a second name.
  EXPECT_THROW(amino.registerConcrete<cosmos::authz::v1beta1::MsgGrant>("test/MsgSend"),
               std::logic_error);
  EXPECT_THROW(amino.registerConcrete<bank::MsgSend>("other"), std::logic_error);
  // Lookup takes the full name without the leading slash that type URLs carry.
  EXPECT_EQ(*amino.nameOf("cosmos.bank.v1beta1.MsgSend"), "test/MsgSend");
  EXPECT_FALSE(amino.nameOf("cosmos.authz.v1beta1.MsgGrant"));
  // The two refused registrations left no entry behind. MsgExec is second because entries keep
  // registration order; sorting by either name would put it first.
  ASSERT_EQ(amino.entries().size(), 2u);
  EXPECT_EQ(amino.entries()[1].second, "test/MsgExec");
  amino.seal();
  // Both this type and this name are still free, so only the seal can cause the throw.
  EXPECT_THROW(amino.registerConcrete<cosmos::authz::v1beta1::MsgGrant>("late"), std::logic_error);
}

TEST(Codec, JsonUsesSchemaNamesPrintsDefaultsAndResolvesAny) {
  cosmos::authz::v1beta1::MsgExec exec;
  exec.set_grantee("g");
  *exec.add_msgs() = packAny(send("f"));
  auto json = toJson(exec);
  ASSERT_TRUE(json) << json.error().text();
  // Field names keep their underscores, and the packed message is written out in place with
  // "@type" as its first member, not as base64 bytes.
  EXPECT_EQ(*json,
            R"({"grantee":"g","msgs":[{"@type":"/cosmos.bank.v1beta1.MsgSend","from_address":"f",)"
            R"("to_address":")" +
                accAddressToBech32(Bytes(20, 2)) +
                R"(","amount":[{"denom":"akvl","amount":"5"}]}]})");
  cosmos::authz::v1beta1::MsgExec back;
  ASSERT_TRUE(fromJson(*json, back));
  EXPECT_EQ(back.SerializeAsString(), exec.SerializeAsString());

  auto empty = toJson(bank::MsgSend{});
  // Unset fields are printed as well, the repeated one as an empty list.
  EXPECT_EQ(*empty, R"({"from_address":"","to_address":"","amount":[]})");
  EXPECT_FALSE(fromJson(R"({"from_address":1})", back));
  EXPECT_FALSE(fromJson(R"({"nope":"x"})", back));
}

TEST(Codec, JsonReadsBackTheTimestampsItWrites) {
  cosmos::feegrant::v1beta1::BasicAllowance allowance;
  // 1,700,000,000 seconds are 19,675 days and 80,000 seconds, and 80,000 seconds are 22:13:20, the
  // time expected below.
  allowance.mutable_expiration()->set_seconds(1'700'000'000);
  const google::protobuf::Any any = packAny(allowance);
  auto json = toJson(any);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, R"({"@type":"/cosmos.feegrant.v1beta1.BasicAllowance","spend_limit":[],)"
                   R"("expiration":"2023-11-14T22:13:20Z"})");
  google::protobuf::Any back;
  auto parsed = fromJson(*json, back);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(back.type_url(), any.type_url());
  cosmos::feegrant::v1beta1::BasicAllowance inner;
  // Reading JSON into an Any fills its value with binary bytes, so the inner message is parsed
  // from them directly.
  ASSERT_TRUE(inner.ParseFromString(back.value()));
  EXPECT_EQ(inner.SerializeAsString(), allowance.SerializeAsString());
  // A space in place of the "T" and no zone suffix: not the RFC 3339 form that protobuf JSON uses.
  EXPECT_FALSE(fromJson(R"({"expiration":"2023-11-14 22:13:20"})", allowance));
}

TEST(Codec, MarshalRoundTripsAndRefusesGarbage) {
  auto m = send("f");
  Bytes raw = marshal(m);
  bank::MsgSend back;
  ASSERT_TRUE(unmarshal(raw, back));
  EXPECT_EQ(back.from_address(), "f");
  // 0x0a opens field 1 as length-delimited and 0x05 announces five bytes, but one follows.
  EXPECT_FALSE(unmarshal(Bytes{0x0a, 0x05, 'a'}, back));  // length past the end
}

TEST(Errors, RegisteredErrorsWrapAndTravel) {
  // Static, because a code can be registered once per process: running the test body again in the
  // same process would otherwise throw here.
  static const RegisteredError kTest = registerError("codectest", 1101, "invalid request");
  EXPECT_THROW(registerError("codectest", 1101, "again"), std::logic_error);
  EXPECT_THROW(registerError("codectest", 0, "zero"), std::logic_error);
  static const RegisteredError kArg = registerError("codectest", 1120, "bad argument", 3);

  Error e = wrapf(kTest, "intent_id and shard_hash required{}", "");
  EXPECT_EQ(e.text(), "intent_id and shard_hash required: invalid request");
  EXPECT_TRUE(e.is(kTest));
  EXPECT_FALSE(e.is(kArg));
  // Wrapping an already wrapped error adds text in front and keeps the registered identity, so
  // is() still finds kTest.
  Error outer = korvel::wrap(e, "read miner record");
  EXPECT_TRUE(outer.is(kTest));

  struct Case {
    Error err;
    std::string codespace;
    uint32_t code, grpc;
  };
  // Wrapping depth does not change the code. kTest was registered without a gRPC code and reports
  // unknown, kArg passed 3 and reports invalid argument, and an unregistered error falls back to
  // "undefined" with code 1.
  const std::vector<Case> cases = {
      {e, "codectest", 1101, kGrpcUnknown},
      {outer, "codectest", 1101, kGrpcUnknown},
      {wrap(kArg, "x"), "codectest", 1120, kGrpcInvalidArgument},
      {Error("plain"), "undefined", 1, kGrpcUnknown},
  };
  for (const auto& c : cases) {
    ResultCode rc = resultCodeOf(c.err);
    EXPECT_EQ(rc.codespace, c.codespace) << c.err.text();
    EXPECT_EQ(rc.code, c.code) << c.err.text();
    EXPECT_EQ(rc.grpcCode, c.grpc) << c.err.text();
    EXPECT_EQ(rc.log, c.err.text());
  }
}

}  // namespace
}  // namespace korvel::chain
