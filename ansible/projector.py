# Brings a projector on a serial or network port to a state, with pjsend.

from __future__ import annotations

DOCUMENTATION = r"""
---
module: projector
short_description: Bring a video projector to a wanted state over its control port
description:
  - Asks the projector on I(port) for its state (power, mutes, faults, lamp
    and filter hours, name) with C(pjsend --json), then sends only the
    commands that change what differs from the state asked for.
  - Reports C(changed) only when a command was sent and taken. In check mode
    it sends no command, only the queries, and reports what it would change.
  - With C(--diff) it shows the state before and after.
  - A port that will not open, a refused command, a command left without an
    answer and, unless I(fail_on_fault=false), a fault the projector reports
    fail the task with pjsend's reason.
version_added: "1.0.0"
options:
  port:
    description:
      - The port as pjsend names it - C(COM1), C(/dev/ttyUSB0),
        C(tcp://HOST:7142) or C(rfc2217://HOST:PORT).
    type: str
    required: true
  power:
    description:
      - C(on) or C(off); YAML's booleans are taken too. Left as it is when
        not given.
    type: raw
  picture_mute:
    description: Picture mute on (true) or off (false); needs the power on.
    type: bool
  sound_mute:
    description: Sound mute on (true) or off (false); needs the power on.
    type: bool
  wait:
    description:
      - After a power change, wait until the projector has warmed up or
        cooled down (C(pjsend --wait)), so mutes can follow at once.
    type: bool
    default: true
  timeout:
    description: Seconds to wait for each answer.
    type: float
    default: 2
  deadline:
    description: Seconds that bound each pjsend run as a whole.
    type: float
  fail_on_fault:
    description: Fail the task when the projector reports a fault.
    type: bool
    default: true
  pjsend:
    description: The pjsend program to run.
    type: str
    default: pjsend
"""

EXAMPLES = r"""
- name: The lecture hall's projector on, picture shown, sound muted
  projector:
    port: COM1
    power: on
    picture_mute: false
    sound_mute: true

- name: Every projector off for the night
  projector:
    port: "{{ projector_port }}"
    power: off
"""

RETURN = r"""
power:
  description: C(on) or C(standby) after the task.
  type: str
  returned: success
cooling:
  description: Whether the lamp is cooling down.
  type: bool
  returned: when the projector answers its status
in_progress:
  description: Whether a power on or off is in progress.
  type: bool
  returned: when the projector answers its status
operation:
  description: The operation status (idling, power_on, cooling, idling_after_error, ...).
  type: str
  returned: when the projector answers its running status
picture_mute:
  description: Picture mute on.
  type: bool
  returned: when the projector answers its mute status
sound_mute:
  description: Sound mute on.
  type: bool
  returned: when the projector answers its mute status
faults:
  description: The faults the projector reports, by name (fan, lamp, ...).
  type: list
  elements: str
  returned: when the projector answers its error status
lamp_hours:
  description: Hours on the lamp.
  type: float
  returned: when the projector answers its information request
filter_hours:
  description: Hours on the filter.
  type: float
  returned: when the projector answers its information request
name:
  description: The projector's own name.
  type: str
  returned: when the projector answers its information request
commands:
  description: The commands sent, or that would be sent in check mode.
  type: list
  elements: str
  returned: always
"""

import json

from ansible.module_utils.basic import AnsibleModule

QUERIES = ["status", "errors", "info", "mutes"]
FACTS = ["power", "cooling", "in_progress", "operation", "picture_mute", "sound_mute", "faults",
         "name", "lamp_seconds", "filter_seconds"]
TRUE_WORDS = {"on", "yes", "true", "1"}
FALSE_WORDS = {"off", "no", "false", "0"}


def wanted_power(value):
    """'on', 'off' or None from what the task gave (YAML turns on/off into booleans)."""
    if value is None:
        return None
    if isinstance(value, bool):
        return "on" if value else "off"
    word = str(value).strip().lower()
    if word in TRUE_WORDS:
        return "on"
    if word in FALSE_WORDS:
        return "off"
    raise ValueError("power must be on or off, not %r" % (value,))


def run_pjsend(module, args, options=()):
    """Runs pjsend with --json; returns its status and its objects, in order."""
    p = module.params
    cmd = [p["pjsend"], "--json", "--timeout", str(p["timeout"])] + list(options)
    if p["deadline"] is not None:
        cmd += ["--deadline", str(p["deadline"])]
    cmd += ["--", p["port"]] + args
    rc, out, err = module.run_command(cmd)
    objects = []
    for line in out.splitlines():
        try:
            objects.append(json.loads(line))
        except ValueError:
            module.fail_json(msg="pjsend wrote a line that is not JSON: %s" % line,
                             rc=rc, stderr=err)
    if rc == 2 or (not objects and rc != 0):
        module.fail_json(msg="pjsend: %s" % (err.strip() or "status %d" % rc), rc=rc)
    return rc, objects


def fail_if_not_opened(module, objects):
    for o in objects:
        if o.get("event") == "not_opened":
            module.fail_json(msg="%s: %s" % (o.get("port"), o.get("message")),
                             error=o.get("error"))


def ask(module):
    """The projector's state from the counted answers to the queries."""
    _, objects = run_pjsend(module, QUERIES)
    fail_if_not_opened(module, objects)
    state = {}
    for o in objects:
        if o.get("event") == "reply" and o.get("counted"):
            for key in FACTS:
                if key in o:
                    state[key] = o[key]
    if "power" not in state:
        reasons = [o.get("meaning") or o.get("reason") for o in objects
                   if o.get("event") in ("reply", "no_answer")]
        module.fail_json(msg="the projector on %s did not tell its power state%s"
                         % (module.params["port"],
                            (": " + "; ".join(r for r in reasons if r)) if reasons else ""))
    return state


def facts(state):
    out = {k: v for k, v in state.items() if k not in ("lamp_seconds", "filter_seconds")}
    for key in ("lamp", "filter"):
        if key + "_seconds" in state:
            out[key + "_hours"] = round(state[key + "_seconds"] / 3600.0, 2)
    return out


def plan(module, state):
    """The commands that bring the projector from state to what the task asks."""
    p = module.params
    power = wanted_power(p["power"])
    is_on = state.get("power") == "on"
    will_be_on = is_on if power is None else power == "on"
    commands = []
    if power == "on" and not is_on:
        commands.append("power-on")
    if power == "off" and is_on:
        commands.append("power-off")
    for key, name in (("picture_mute", "picture-mute"), ("sound_mute", "sound-mute")):
        want = p[key]
        if want is None:
            continue
        if not will_be_on:
            module.fail_json(msg="%s needs the power on; the projector on %s is %s"
                             % (key, p["port"], state.get("power")))
        # Off is where a mute starts after power-on, as the projector comes up unmuted.
        have = state.get(key) if is_on else False
        if have is None or bool(have) != want:
            commands.append(name + ("-on" if want else "-off"))
    return commands


def expected(state, commands):
    after = dict(state)
    for c in commands:
        if c == "power-on":
            after.update(power="on", picture_mute=False, sound_mute=False)
        elif c == "power-off":
            after.update(power="standby", picture_mute=False, sound_mute=False)
        else:
            key, _, value = c.rpartition("-")
            after[key.replace("-", "_")] = value == "on"
    return after


def shown(state):
    return {k: state.get(k) for k in ("power", "picture_mute", "sound_mute") if k in state}


def main():
    module = AnsibleModule(
        argument_spec=dict(
            port=dict(type="str", required=True),
            power=dict(type="raw"),
            picture_mute=dict(type="bool"),
            sound_mute=dict(type="bool"),
            wait=dict(type="bool", default=True),
            timeout=dict(type="float", default=2.0),
            deadline=dict(type="float"),
            fail_on_fault=dict(type="bool", default=True),
            pjsend=dict(type="str", default="pjsend"),
        ),
        supports_check_mode=True,
    )
    try:
        wanted_power(module.params["power"])
    except ValueError as e:
        module.fail_json(msg=str(e))

    before = ask(module)
    commands = plan(module, before)
    after = before
    if commands and not module.check_mode:
        rc, objects = run_pjsend(module, commands, ["--wait"] if module.params["wait"] else [])
        fail_if_not_opened(module, objects)
        if rc != 0:
            reasons = [o.get("meaning") or o.get("reason") for o in objects
                       if o.get("event") in ("reply", "no_answer")
                       and (o.get("event") == "no_answer" or o.get("kind") != "taken")]
            module.fail_json(msg="%s: %s" % (module.params["port"],
                                             "; ".join(r for r in reasons if r)
                                             or "pjsend ended with status %d" % rc),
                             rc=rc, commands=commands, **facts(before))
        after = ask(module)
    elif commands:
        after = expected(before, commands)

    result = dict(changed=bool(commands), commands=commands, **facts(after))
    if module._diff:
        result["diff"] = dict(before=shown(before), after=shown(after))
    if module.params["fail_on_fault"] and after.get("faults"):
        module.fail_json(msg="the projector on %s reports a fault: %s"
                         % (module.params["port"], ", ".join(after["faults"])), **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
