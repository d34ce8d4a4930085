// The `core` submodule as Python sees it, built in-process by
// qz_core_py::build_module() and imported as "core" (with the `ryx`
// submodule beside it to make group keys). Runs the whole Runtime road in
// this process, so the sanitizer build covers the binding's emit and read
// paths as well.
#include "embed.hpp"
#include "qz_core_py/module.hpp"
#include "qz_ryx_py/module.hpp"

namespace {

// The suite installs core and ryx once, then runs a setup snippet whose run result must be the
// empty string. The snippet registers a "coretest" module holding ceremony, raises and GROUPED for
// later snippets. It sets QZ_NO_STDOUT and QZ_RUN_ID and removes QZ_PERF_TRACE, so every test
// starts with perf tracing off.
class CoreModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      qz_py_test::install_module("core", qz_core_py::build_module());
      qz_py_test::install_module("ryx", qz_ryx_py::build_module());
    } catch (const qz_py::ErrorAlreadySet&) {
      PyErr_Print();
      FAIL() << "building the core module failed";
    }
    // A ceremony in a fresh temporary folder, shared by the snippets.
    ASSERT_EQ(qz_py_test::run(R"py(
import os, sys, tempfile, types, ryx
h = types.ModuleType('coretest')
sys.modules['coretest'] = h
os.environ['QZ_NO_STDOUT'] = '1'
os.environ['QZ_RUN_ID'] = 'r1'
os.environ.pop('QZ_PERF_TRACE', None)

def secret(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'wb') as f:
        f.write(data)

def ceremony(rest, ceremony_extra=''):
    root = tempfile.mkdtemp(prefix='qz-core-py-')
    keys = os.path.join(root, 'keys')
    os.mkdir(keys, 0o700)
    secret(os.path.join(keys, 'local.private'), bytes(32))
    secret(os.path.join(keys, 'index_master.key'), b'\x42' * 32)
    state = ryx.PublisherState()
    secret(os.path.join(keys, 'default.ryx.mykit'), state.mint())
    secret(os.path.join(keys, 'default.ryx.state'), state.to_bytes())
    path = os.path.join(root, 'qz.yaml')
    with open(path, 'w') as f:
        f.write('ceremony:\n  id: c1\n  cipher: ryx\n' + ceremony_extra + 'keystore:\n  path: ./keys\n'
                'device:\n  device_identity: did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp\n' + rest)
    return root, path

def raises(call, exc, startswith=''):
    try:
        call()
    except BaseException as e:
        assert type(e) is exc, (type(e), exc, str(e))
        assert str(e).startswith(startswith), (str(e), startswith)
        return e
    raise AssertionError('nothing raised, expected ' + exc.__name__)

h.ceremony, h.raises = ceremony, raises
h.GROUPED = 'public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n'
)py"),
              "");
  }
};

// The full __all__ order is asserted. Runtime reports module 'qz_core._core', while module-level
// functions report 'core' and the admin functions 'admin'.
TEST_F(CoreModule, RegistrationOrder) {
  EXPECT_PY(R"py(
import core
assert core.__name__ == 'core' and core.__doc__ is None
assert core.__all__ == ['Runtime', 'AdminStateCache', 'QzRuntimeError', 'NotEntitled', 'NotAPublisher', 'perf_snapshot',
                        'perf_reset', 'manifest_known_kinds', 'manifest_to_dict', 'manifest_signing_bytes',
                        'manifest_verify_signature', 'qzpkg_read', 'qzpkg_write', 'config_load_summary', 'admin'], core.__all__
assert core.perf_snapshot.__module__ == 'core' and core.Runtime.__module__ == 'qz_core._core'
assert core.admin.__all__ == ['kinds', 'reduce', 'validate_emit'] and core.admin.reduce.__module__ == 'admin'
)py");
}

// Four emits run: the first is signed and the second carries aad. Each emit returns the exact
// bytes line written, and the file must equal their concatenation. The log is then tampered with
// by changing the first '"a":1,', which is entry 1, and adding a garbage line. After that, "raise"
// fails, "forensic" marks entry 1 with row_hash, and the default skip drops it, giving [0, 2, 3].
// An absent log path reads as an empty list.
TEST_F(CoreModule, EmitAndEveryRead) {
  EXPECT_PY(R"py(
import json, os, core, coretest as h
root, path = h.ceremony(h.GROUPED)
rt = core.Runtime.init(path)
lines = [rt.emit('info', 'order.created', {'a': i, 'x': 'v%d' % i, 'b': b'\x00\xff', 'n': [1, {'k': None}]},
                 sign=True if i == 0 else None, aad={'tenant': 't'} if i == 1 else None) for i in range(4)]
assert all(type(l) is bytes and l.endswith(b'\n') for l in lines)
log = rt.log_path()
assert open(log, 'rb').read() == b''.join(lines)

flat = rt.read()
assert [r['a'] for r in flat] == [0, 1, 2, 3] and flat[0]['x'] == 'v0' and flat[0]['b'] == {'$b64': 'AP8='}
assert rt.read(log) == flat and rt.read(None) == flat
verified = rt.read_with_verify()
assert all(list(r)[-1] == '_valid' and all(r['_valid'].values()) for r in verified)
raw = rt.read_raw()
assert list(raw[0]) == ['envelope', 'plaintext'] and raw[0]['plaintext']['default']['x'] == 'v0'
assert rt.secure_read() == flat and rt.secure_read('forensic') == flat

with open(log) as f:
    text = f.read()
with open(log, 'w') as f:
    f.write(text.replace('"a":1,', '"a":7,', 1) + 'garbage\n')
h.raises(lambda: rt.secure_read('raise'), ValueError, 'malformed verification: qz.secure_read: envelope')
forensic = rt.secure_read('forensic')
assert forensic[1]['_invalid_reasons'] == ['row_hash'], forensic[1]
kept = rt.secure_read()
assert [r['a'] for r in kept] == [0, 2, 3], kept
assert rt.read()[-1]['event_type'] == '<parse-error>'  # the skip report went to the protocol log
assert rt.read(os.path.join(root, 'absent.ndjson')) == []
h.raises(lambda: rt.secure_read(''), ValueError, 'qz.secure_read: unknown on_invalid=""')
h.raises(lambda: rt.read(1), TypeError, "Runtime.read() argument 'log_path' must be str")
assert rt.reload_group_cipher('default') is None and rt.reload_group_cipher('other') is None
assert rt.close() is None and rt.did().startswith('did:key:z6Mki')
)py");
}

// Every refused emit fails during argument checks or conversion. The final rt.read() == [] proves
// that none of them wrote a line. Init on a missing config path must raise OSError.
TEST_F(CoreModule, EmitFailuresLeaveNothingBehind) {
  EXPECT_PY(R"py(
import core, coretest as h
root, path = h.ceremony(h.GROUPED)
rt = core.Runtime.init(path)
fields = {'a': 1}
class Mutator:
    def __index__(self):
        fields['zz'] = 1
        return 1
fields['m'] = Mutator()
h.raises(lambda: rt.emit('info', 'x.y', fields), core.QzRuntimeError, 'internal error (panic): ')
deep = []
for _ in range(10000):
    deep = [deep]
h.raises(lambda: rt.emit('info', 'x.y', {'a': deep}), RecursionError)
h.raises(lambda: rt.emit('info', 'x.y', {'a': float('nan')}), ValueError, 'NaN/inf not JSON-serializable')
h.raises(lambda: rt.emit('info', 'x.y', {'a': 1}, sign=1), TypeError, "Runtime.emit() argument 'sign'")
h.raises(lambda: rt.emit('info', 'x.y', [('a', 1)]), TypeError, "Runtime.emit() argument 'fields' must be dict")
h.raises(lambda: rt.emit('info', 'x.y'), TypeError, 'Runtime.emit() missing 1 required positional argument')
h.raises(lambda: core.Runtime.did(object()), TypeError)
assert rt.read() == []
h.raises(lambda: core.Runtime.init(path + '.missing'), OSError)
)py");
}

// QZ_PERF_TRACE is set before Runtime.init, and init is run again after it is removed. Each perf
// stage counts once per emit, and perf_reset empties the snapshot. The summary shows the
// linked_vault URL with its surrounding spaces trimmed, with enabled True and declared False.
TEST_F(CoreModule, PerfAndConfigSummary) {
  EXPECT_PY(R"py(
import os, core, coretest as h
root, path = h.ceremony(h.GROUPED, '  linked_vault: " https://v.example "\n')
os.environ['QZ_PERF_TRACE'] = '1'
try:
    rt = core.Runtime.init(path)
    core.perf_reset()
    rt.emit('info', 'x.y', {'a': 1})
    stages = {s: n for s, n, _ in core.perf_snapshot()}
    assert stages['emit:py_dict_marshal'] == 1 and stages['emit:py_call_and_wrap'] == 1, stages
    core.perf_reset()
    assert core.perf_snapshot() == []
finally:
    del os.environ['QZ_PERF_TRACE']
    core.Runtime.init(path)  # the switch goes back off
s = core.config_load_summary(path)
assert s['groups'] == ['default'] and s['field_to_groups'] == {}
assert s['vault'] == {'enabled': True, 'url': 'https://v.example', 'linked_project_id': None, 'autosync': True,
                      'sync_interval_seconds': 600, 'declared': False}, s['vault']
)py");
}

}  // namespace

// There are twelve admin kinds. reduce maps an envelope to a kind record, and a None event_type is
// refused. admin_state folds the emitted qz.recipient.added event into a recipient whose minted_at
// comes from the emit timestamp 'T1' and whose status is active. Filtering by 'other' gives no
// recipients, and group=None equals no filter.
TEST_F(CoreModule, AdminSubmoduleAndAdminState) {
  EXPECT_PY(R"py(
import core, coretest as h
admin = core.admin
assert len(admin.kinds()) == 12
assert admin.reduce({'event_type': 'qz.vault.linked', 'vault_identity': 'V', 'project_id': 'p',
                     'linked_at': 'T'}) == {'kind': 'vault_linked', 'vault_identity': 'V', 'project_id': 'p',
                                            'linked_at': 'T'}
h.raises(lambda: admin.reduce({'event_type': None}), ValueError, 'envelope missing event_type')
h.raises(lambda: admin.validate_emit('x', {}), ValueError, 'unknown admin event_type "x"')
root, path = h.ceremony(h.GROUPED)
rt = core.Runtime.init(path)
rt.emit('info', 'qz.recipient.added', {'group': 'default', 'leaf_index': 3, 'recipient_identity': None,
                                       'kit_sha256': 'k', 'cipher': 'ryx'}, timestamp='T1')
s = rt.admin_state()
assert s['ceremony']['ceremony_id'] == 'c1' and s['ceremony']['created_at'] is not None
assert s['recipients'] == [{'group': 'default', 'leaf_index': 3, 'recipient_identity': None, 'kit_sha256': 'k',
                            'minted_at': 'T1', 'active_status': 'active', 'revoked_at': None, 'retired_at': None}]
assert rt.admin_state('other')['recipients'] == [] and rt.admin_state(group=None) == s
h.raises(lambda: rt.admin_state(b'x'), TypeError)
)py");
}
