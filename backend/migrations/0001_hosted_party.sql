-- Skelda hosted party: profiles, friends, presence, parties, positions, invitations and waypoints.
--
-- Applied to a Supabase project with `psql -v ON_ERROR_STOP=1`. Devices sign in anonymously and
-- reach the data only through the skelda_* procedures below, which act for auth.uid() alone. Direct
-- table access is limited to reading the rows the realtime channel delivers to a device: its own
-- profile, requests and invitations, its friends' presence and its party's rows.

begin;

create schema if not exists skelda_private;
revoke all on schema skelda_private from public;

-- Tables ---------------------------------------------------------------------------------------

create table public.skelda_profiles (
  user_id uuid primary key references auth.users (id) on delete cascade,
  display_name text not null check (char_length(display_name) between 1 and 16),
  friend_code text not null unique check (friend_code ~ '^[0-9]{5}$'),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  -- Abuse limits: counters per fixed window.
  lookup_window timestamptz not null default now(),
  lookup_count integer not null default 0,
  request_window timestamptz not null default now(),
  request_count integer not null default 0,
  position_window timestamptz not null default now(),
  position_count integer not null default 0
);

create table public.skelda_friend_requests (
  id uuid primary key default gen_random_uuid(),
  from_id uuid not null references public.skelda_profiles (user_id) on delete cascade,
  to_id uuid not null references public.skelda_profiles (user_id) on delete cascade,
  status text not null default 'pending'
    check (status in ('pending', 'accepted', 'declined', 'cancelled')),
  created_at timestamptz not null default now(),
  responded_at timestamptz,
  check (from_id <> to_id)
);
create unique index skelda_friend_requests_one_pending
  on public.skelda_friend_requests (from_id, to_id) where status = 'pending';
create index skelda_friend_requests_to on public.skelda_friend_requests (to_id) where status = 'pending';

-- One row per direction, so "my friends" is one index range.
create table public.skelda_friendships (
  user_id uuid not null references public.skelda_profiles (user_id) on delete cascade,
  friend_id uuid not null references public.skelda_profiles (user_id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (user_id, friend_id),
  check (user_id <> friend_id)
);
create index skelda_friendships_friend on public.skelda_friendships (friend_id);

create table public.skelda_presence (
  user_id uuid primary key references public.skelda_profiles (user_id) on delete cascade,
  online boolean not null default false,
  last_seen timestamptz not null default now()
);

create table public.skelda_parties (
  id uuid primary key default gen_random_uuid(),
  code text not null unique check (code ~ '^[0-9]{6}$'),
  leader_id uuid not null references public.skelda_profiles (user_id),
  created_at timestamptz not null default now()
);

-- A device is in at most one party; joined_seq orders members by how long they have stood.
create table public.skelda_party_members (
  user_id uuid primary key references public.skelda_profiles (user_id) on delete cascade,
  party_id uuid not null references public.skelda_parties (id) on delete cascade,
  remote_id text not null default '' check (octet_length(remote_id) <= 64),
  joined_seq bigint generated always as identity,
  joined_at timestamptz not null default now()
);
create index skelda_party_members_party on public.skelda_party_members (party_id, joined_seq);

create table public.skelda_party_positions (
  user_id uuid primary key references public.skelda_party_members (user_id) on delete cascade,
  party_id uuid not null references public.skelda_parties (id) on delete cascade,
  map_name text not null check (char_length(map_name) between 1 and 64),
  pos_x double precision not null,
  pos_y double precision not null,
  pos_z double precision not null,
  yaw double precision not null,
  remote_id text not null default '' check (octet_length(remote_id) <= 64),
  updated_at timestamptz not null default now()
);
create index skelda_party_positions_party on public.skelda_party_positions (party_id);

create table public.skelda_party_invites (
  id uuid primary key default gen_random_uuid(),
  party_id uuid not null references public.skelda_parties (id) on delete cascade,
  from_id uuid not null references public.skelda_profiles (user_id) on delete cascade,
  to_id uuid not null references public.skelda_profiles (user_id) on delete cascade,
  status text not null default 'pending'
    check (status in ('pending', 'accepted', 'declined', 'cancelled')),
  created_at timestamptz not null default now(),
  responded_at timestamptz
);
create unique index skelda_party_invites_one_pending
  on public.skelda_party_invites (party_id, to_id) where status = 'pending';
create index skelda_party_invites_to on public.skelda_party_invites (to_id) where status = 'pending';

create table public.skelda_party_waypoints (
  id uuid primary key,
  party_id uuid not null references public.skelda_parties (id) on delete cascade,
  owner_id uuid not null references public.skelda_profiles (user_id) on delete cascade,
  remote_id text not null default '' check (octet_length(remote_id) <= 64),
  map_name text not null,
  pos_x double precision not null,
  pos_z double precision not null,
  waypoint_number integer not null check (waypoint_number between 1 and 9999),
  created_at timestamptz not null default now()
);
create index skelda_party_waypoints_party on public.skelda_party_waypoints (party_id, created_at);

-- Direct access: nothing but reading what row security allows.
do $$
declare t text;
begin
  foreach t in array array['skelda_profiles', 'skelda_friend_requests', 'skelda_friendships',
      'skelda_presence', 'skelda_parties', 'skelda_party_members', 'skelda_party_positions',
      'skelda_party_invites', 'skelda_party_waypoints'] loop
    execute format('alter table public.%I enable row level security', t);
    execute format('revoke all on table public.%I from public, anon, authenticated', t);
    execute format('grant select on table public.%I to authenticated', t);
  end loop;
end $$;

-- Helpers for the policies and procedures (not reachable through the RPC layer) -----------------

-- The caller's party, read past row security so the member policy does not refer to itself.
create function skelda_private.my_party_id() returns uuid
language sql stable security definer set search_path = '' as $$
  select m.party_id from public.skelda_party_members m where m.user_id = auth.uid()
$$;
revoke all on function skelda_private.my_party_id() from public;
grant usage on schema skelda_private to authenticated;
grant execute on function skelda_private.my_party_id() to authenticated;

create policy skelda_profiles_own on public.skelda_profiles for select to authenticated
  using (user_id = auth.uid());
create policy skelda_friend_requests_own on public.skelda_friend_requests for select to authenticated
  using (from_id = auth.uid() or to_id = auth.uid());
create policy skelda_friendships_own on public.skelda_friendships for select to authenticated
  using (user_id = auth.uid() or friend_id = auth.uid());
create policy skelda_presence_friends on public.skelda_presence for select to authenticated
  using (user_id = auth.uid() or exists (
    select 1 from public.skelda_friendships f where f.user_id = auth.uid() and f.friend_id = skelda_presence.user_id));
create policy skelda_parties_member on public.skelda_parties for select to authenticated
  using (id = skelda_private.my_party_id());
create policy skelda_party_members_party on public.skelda_party_members for select to authenticated
  using (party_id = skelda_private.my_party_id());
create policy skelda_party_positions_party on public.skelda_party_positions for select to authenticated
  using (party_id = skelda_private.my_party_id());
create policy skelda_party_invites_own on public.skelda_party_invites for select to authenticated
  using (from_id = auth.uid() or to_id = auth.uid());
create policy skelda_party_waypoints_party on public.skelda_party_waypoints for select to authenticated
  using (party_id = skelda_private.my_party_id());

-- Raises unless the caller is signed in and registered; answers the caller's ID.
create function skelda_private.require_device() returns uuid
language plpgsql stable security definer set search_path = '' as $$
declare uid uuid := auth.uid();
begin
  if uid is null then
    raise exception 'This device is not signed in.' using errcode = '42501';
  end if;
  if not exists (select 1 from public.skelda_profiles where user_id = uid) then
    raise exception 'Register this device with Skelda first.' using errcode = '42501';
  end if;
  return uid;
end $$;

create function skelda_private.valid_display_name(name text) returns text
language plpgsql immutable set search_path = '' as $$
declare trimmed text := btrim(coalesce(name, ''));
begin
  if char_length(trimmed) < 1 or char_length(trimmed) > 16 then
    raise exception 'Choose a display name between 1 and 16 characters.' using errcode = '22023';
  end if;
  if trimmed ~ '[[:cntrl:]]' then
    raise exception 'A display name cannot contain control characters.' using errcode = '22023';
  end if;
  return trimmed;
end $$;

create function skelda_private.valid_remote_id(remote_id text) returns text
language plpgsql immutable set search_path = '' as $$
begin
  if remote_id is null then return ''; end if;
  if octet_length(remote_id) > 64 or remote_id !~ '^[A-Za-z0-9_-]*$' then
    raise exception 'The remote ID is not valid.' using errcode = '22023';
  end if;
  return remote_id;
end $$;

create function skelda_private.valid_coordinate(value double precision, limit_value double precision)
returns double precision language plpgsql immutable set search_path = '' as $$
begin
  if value is null or value in ('NaN'::float8, 'Infinity'::float8, '-Infinity'::float8) or abs(value) > limit_value then
    raise exception 'Positions must be finite numbers within the map.' using errcode = '22023';
  end if;
  return value;
end $$;

-- Counts one use of a per-device allowance; raises once the window's allowance is spent.
create function skelda_private.spend_allowance(uid uuid, kind text) returns void
language plpgsql security definer set search_path = '' as $$
declare
  p public.skelda_profiles%rowtype;
begin
  select * into p from public.skelda_profiles where user_id = uid for update;
  if kind = 'lookup' then
    if p.lookup_window < now() - interval '1 hour' then
      update public.skelda_profiles set lookup_window = now(), lookup_count = 1 where user_id = uid;
    elsif p.lookup_count >= 30 then
      raise exception 'Too many code lookups. Try again in an hour.' using errcode = '54000';
    else
      update public.skelda_profiles set lookup_count = lookup_count + 1 where user_id = uid;
    end if;
  elsif kind = 'request' then
    if p.request_window < now() - interval '1 hour' then
      update public.skelda_profiles set request_window = now(), request_count = 1 where user_id = uid;
    elsif p.request_count >= 20 then
      raise exception 'Too many friend requests. Try again in an hour.' using errcode = '54000';
    else
      update public.skelda_profiles set request_count = request_count + 1 where user_id = uid;
    end if;
  elsif kind = 'position' then
    if p.position_window < date_trunc('second', now()) then
      update public.skelda_profiles set position_window = date_trunc('second', now()), position_count = 1
        where user_id = uid;
    elsif p.position_count >= 4 then
      raise exception 'Too many position updates. Slow down.' using errcode = '54000';
    else
      update public.skelda_profiles set position_count = position_count + 1 where user_id = uid;
    end if;
  end if;
end $$;

-- A random code of the given number of digits that no row of the given kind holds yet.
create function skelda_private.fresh_code(digits integer, kind text) returns text
language plpgsql volatile security definer set search_path = '' as $$
declare
  candidate text;
  attempt integer := 0;
begin
  loop
    attempt := attempt + 1;
    candidate := lpad((('x' || substr(replace(gen_random_uuid()::text, '-', ''), 1, 15))::bit(60)::bigint
      % (10 ^ digits)::bigint)::text, digits, '0');
    if kind = 'friend' then
      exit when not exists (select 1 from public.skelda_profiles where friend_code = candidate);
    else
      exit when not exists (select 1 from public.skelda_parties where code = candidate);
    end if;
    if attempt >= 200 then
      raise exception 'No free code is left. Try again later.' using errcode = '54000';
    end if;
  end loop;
  return candidate;
end $$;

-- Takes the device out of its party: leadership passes to the longest-standing member, an empty
-- party is deleted with its positions, waypoints and invitations.
create function skelda_private.leave_current_party(uid uuid) returns void
language plpgsql security definer set search_path = '' as $$
declare
  party uuid;
  successor uuid;
begin
  delete from public.skelda_party_members where user_id = uid returning party_id into party;
  if party is null then return; end if;
  update public.skelda_party_invites set status = 'cancelled', responded_at = now()
    where party_id = party and from_id = uid and status = 'pending';
  select user_id into successor from public.skelda_party_members where party_id = party
    order by joined_seq limit 1;
  if successor is null then
    delete from public.skelda_parties where id = party;
  else
    update public.skelda_parties set leader_id = successor where id = party and leader_id = uid;
  end if;
end $$;

-- Puts the device into a party, leaving any other; refuses a full one.
create function skelda_private.enter_party(uid uuid, party uuid, remote_id text) returns void
language plpgsql security definer set search_path = '' as $$
begin
  if exists (select 1 from public.skelda_party_members where user_id = uid and party_id = party) then
    update public.skelda_party_members set remote_id = enter_party.remote_id where user_id = uid;
    return;
  end if;
  -- The party row lock serialises joins, so two joiners never make a sixth member.
  perform 1 from public.skelda_parties where id = party for update;
  if (select count(*) from public.skelda_party_members where party_id = party) >= 5 then
    raise exception 'That party is full.' using errcode = 'P0001';
  end if;
  perform skelda_private.leave_current_party(uid);
  insert into public.skelda_party_members (user_id, party_id, remote_id) values (uid, party, enter_party.remote_id);
  update public.skelda_party_invites set status = 'accepted', responded_at = now()
    where to_id = uid and party_id = party and status = 'pending';
end $$;

-- Raises unless the caller leads the party with this code; answers the party's ID.
create function skelda_private.led_party(uid uuid, party_code text, refusal text) returns uuid
language plpgsql stable security definer set search_path = '' as $$
declare party public.skelda_parties%rowtype;
begin
  select p.* into party from public.skelda_parties p
    join public.skelda_party_members m on m.party_id = p.id and m.user_id = uid
    where p.code = party_code;
  if party.id is null then
    raise exception 'You are not in that party.' using errcode = '42501';
  end if;
  if party.leader_id <> uid then
    raise exception '%', refusal using errcode = '42501';
  end if;
  return party.id;
end $$;

-- Refusals that must not undo the allowance just spent: the procedure commits and answers the
-- error with an error status, which the RPC layer hands to the client as any other error.
create function skelda_private.refusal_after_spending(code text, message text) returns jsonb
language plpgsql volatile set search_path = '' as $$
begin
  perform set_config('response.status', '404', true);
  return jsonb_build_object('code', code, 'message', message, 'details', null, 'hint', null);
end $$;

do $$
declare f text;
begin
  foreach f in array array['require_device()', 'valid_display_name(text)', 'valid_remote_id(text)',
      'valid_coordinate(double precision, double precision)', 'spend_allowance(uuid, text)',
      'fresh_code(integer, text)', 'leave_current_party(uuid)', 'enter_party(uuid, uuid, text)',
      'led_party(uuid, text, text)', 'refusal_after_spending(text, text)'] loop
    execute format('revoke all on function skelda_private.%s from public, anon, authenticated', f);
  end loop;
end $$;

-- Procedures ----------------------------------------------------------------------------------

create function public.skelda_register(display_name text) returns jsonb
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := auth.uid();
  name text;
  profile public.skelda_profiles%rowtype;
begin
  if uid is null then
    raise exception 'This device is not signed in.' using errcode = '42501';
  end if;
  name := skelda_private.valid_display_name(
    case when btrim(coalesce(display_name, '')) = '' then 'Player' else display_name end);
  -- Serialise first registrations so two devices never draw the same code.
  perform pg_advisory_xact_lock(hashtext('skelda_friend_code'));
  insert into public.skelda_profiles (user_id, display_name, friend_code)
    values (uid, name, skelda_private.fresh_code(5, 'friend'))
    on conflict (user_id) do update set display_name = excluded.display_name, updated_at = now()
    returning * into profile;
  insert into public.skelda_presence (user_id, online, last_seen) values (uid, true, now())
    on conflict (user_id) do update set online = true, last_seen = now();
  return jsonb_build_object('clientId', profile.user_id, 'displayName', profile.display_name,
    'friendCode', profile.friend_code);
end $$;

create function public.skelda_heartbeat() returns void
language plpgsql security definer set search_path = '' as $$
declare uid uuid := skelda_private.require_device();
begin
  update public.skelda_presence set online = true, last_seen = now() where user_id = uid;
end $$;

create function public.skelda_set_offline() returns void
language plpgsql security definer set search_path = '' as $$
declare uid uuid := skelda_private.require_device();
begin
  update public.skelda_presence set online = false, last_seen = now() where user_id = uid and online;
end $$;

create function public.skelda_social_snapshot() returns jsonb
language plpgsql stable security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  party public.skelda_parties%rowtype;
  result jsonb;
begin
  select p.* into party from public.skelda_parties p
    join public.skelda_party_members m on m.party_id = p.id where m.user_id = uid;
  select jsonb_build_object(
    'profile', (select jsonb_build_object('clientId', p.user_id, 'displayName', p.display_name,
        'friendCode', p.friend_code) from public.skelda_profiles p where p.user_id = uid),
    'friends', coalesce((select jsonb_agg(jsonb_build_object(
        'clientId', p.user_id, 'displayName', p.display_name,
        'online', coalesce(s.online and s.last_seen > now() - interval '60 seconds', false),
        'inParty', exists (select 1 from public.skelda_party_members m where m.user_id = p.user_id),
        'friendCode', p.friend_code) order by p.display_name, p.user_id)
      from public.skelda_friendships f
      join public.skelda_profiles p on p.user_id = f.friend_id
      left join public.skelda_presence s on s.user_id = f.friend_id
      where f.user_id = uid), '[]'::jsonb),
    'incoming', coalesce((select jsonb_agg(jsonb_build_object('id', r.id, 'clientId', r.from_id,
        'displayName', p.display_name, 'sentAt', r.created_at) order by r.created_at)
      from public.skelda_friend_requests r join public.skelda_profiles p on p.user_id = r.from_id
      where r.to_id = uid and r.status = 'pending'), '[]'::jsonb),
    'outgoing', coalesce((select jsonb_agg(jsonb_build_object('id', r.id, 'clientId', r.to_id,
        'displayName', p.display_name) order by r.created_at)
      from public.skelda_friend_requests r join public.skelda_profiles p on p.user_id = r.to_id
      where r.from_id = uid and r.status = 'pending'), '[]'::jsonb),
    'invites', coalesce((select jsonb_agg(jsonb_build_object('id', i.id, 'partyCode', pa.code,
        'fromClientId', i.from_id, 'fromDisplayName', p.display_name) order by i.created_at)
      from public.skelda_party_invites i
      join public.skelda_parties pa on pa.id = i.party_id
      join public.skelda_profiles p on p.user_id = i.from_id
      where i.to_id = uid and i.status = 'pending'), '[]'::jsonb),
    'sentInvites', coalesce((select jsonb_agg(jsonb_build_object('id', i.id, 'clientId', i.to_id)
        order by i.created_at)
      from public.skelda_party_invites i
      where i.from_id = uid and i.status = 'pending' and i.party_id = party.id), '[]'::jsonb),
    'party', case when party.id is null then null else jsonb_build_object(
      'partyCode', party.code,
      'isHost', party.leader_id = uid,
      'members', (select jsonb_agg(jsonb_build_object(
          'clientId', m.user_id, 'remoteId', m.remote_id, 'displayName', p.display_name,
          'currentMap', coalesce(pos.map_name, ''),
          'position', case when pos.user_id is null then null else jsonb_build_object(
            'x', pos.pos_x, 'y', pos.pos_y, 'z', pos.pos_z, 'rotation', pos.yaw) end,
          'isHost', m.user_id = party.leader_id,
          'friendCode', p.friend_code) order by m.joined_seq)
        from public.skelda_party_members m
        join public.skelda_profiles p on p.user_id = m.user_id
        left join public.skelda_party_positions pos on pos.user_id = m.user_id
        where m.party_id = party.id)) end,
    'waypoints', coalesce((select jsonb_agg(jsonb_build_object(
        'id', w.id, 'ownerId', w.owner_id, 'ownerName', p.display_name, 'remoteId', w.remote_id,
        'map', w.map_name, 'x', w.pos_x, 'z', w.pos_z, 'number', w.waypoint_number) order by w.created_at, w.id)
      from public.skelda_party_waypoints w join public.skelda_profiles p on p.user_id = w.owner_id
      where w.party_id = party.id), '[]'::jsonb))
  into result;
  return result;
end $$;

create function public.skelda_send_friend_request(target_code text) returns jsonb
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  target uuid;
begin
  if target_code is null or target_code !~ '^[0-9]{5}$' then
    raise exception 'Ask your friend for their five-digit friend code.' using errcode = '22023';
  end if;
  perform skelda_private.spend_allowance(uid, 'lookup');
  select user_id into target from public.skelda_profiles where friend_code = target_code;
  if target is null then
    return skelda_private.refusal_after_spending('P0002', 'No Skelda device has that friend code.');
  end if;
  if target = uid then
    raise exception 'That is your own friend code.' using errcode = '22023';
  end if;
  if exists (select 1 from public.skelda_friendships where user_id = uid and friend_id = target) then
    raise exception 'You are already friends.' using errcode = 'P0001';
  end if;
  -- A request waiting the other way round is answered by this one.
  if exists (select 1 from public.skelda_friend_requests where from_id = target and to_id = uid and status = 'pending') then
    perform public.skelda_respond_friend_request(target, true);
    return null;
  end if;
  if exists (select 1 from public.skelda_friend_requests where from_id = uid and to_id = target and status = 'pending') then
    raise exception 'A friend request to this player is already pending.' using errcode = 'P0001';
  end if;
  if (select count(*) from public.skelda_friendships where user_id = uid) >= 200 then
    raise exception 'Your friend list is full.' using errcode = '54000';
  end if;
  perform skelda_private.spend_allowance(uid, 'request');
  insert into public.skelda_friend_requests (from_id, to_id) values (uid, target);
  return null;
end $$;

create function public.skelda_respond_friend_request(requester uuid, accept_request boolean) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  request uuid;
begin
  update public.skelda_friend_requests
    set status = case when accept_request then 'accepted' else 'declined' end, responded_at = now()
    where from_id = requester and to_id = uid and status = 'pending'
    returning id into request;
  if request is null then
    raise exception 'This friend request is no longer pending.' using errcode = 'P0002';
  end if;
  if accept_request then
    insert into public.skelda_friendships (user_id, friend_id) values (uid, requester), (requester, uid)
      on conflict do nothing;
    -- A crossing request the other way is settled too.
    update public.skelda_friend_requests set status = 'accepted', responded_at = now()
      where from_id = uid and to_id = requester and status = 'pending';
  end if;
end $$;

create function public.skelda_cancel_friend_request(target_user uuid) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  request uuid;
begin
  update public.skelda_friend_requests set status = 'cancelled', responded_at = now()
    where from_id = uid and to_id = target_user and status = 'pending'
    returning id into request;
  if request is null then
    raise exception 'There is no pending friend request to cancel.' using errcode = 'P0002';
  end if;
end $$;

create function public.skelda_remove_friend(target_user uuid) returns void
language plpgsql security definer set search_path = '' as $$
declare uid uuid := skelda_private.require_device();
begin
  delete from public.skelda_friendships
    where (user_id = uid and friend_id = target_user) or (user_id = target_user and friend_id = uid);
  if not found then
    raise exception 'That player is not on your friend list.' using errcode = 'P0002';
  end if;
  update public.skelda_party_invites set status = 'cancelled', responded_at = now()
    where status = 'pending' and ((from_id = uid and to_id = target_user) or (from_id = target_user and to_id = uid));
end $$;

create function public.skelda_set_display_name(display_name text) returns void
language plpgsql security definer set search_path = '' as $$
declare uid uuid := skelda_private.require_device();
begin
  update public.skelda_profiles set display_name = skelda_private.valid_display_name(skelda_set_display_name.display_name),
    updated_at = now() where user_id = uid;
end $$;

create function public.skelda_transfer_leader(target_user uuid, party_code text) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  party uuid := skelda_private.led_party(uid, party_code, 'Only the current party leader can change the leader.');
begin
  if target_user = uid or not exists (
      select 1 from public.skelda_party_members where user_id = target_user and party_id = party) then
    raise exception 'That player is not another member of your party.' using errcode = '22023';
  end if;
  update public.skelda_parties set leader_id = target_user where id = party;
end $$;

create function public.skelda_kick_member(target_user uuid, party_code text) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  party uuid := skelda_private.led_party(uid, party_code, 'Only the current party leader can kick members.');
begin
  if target_user = uid or not exists (
      select 1 from public.skelda_party_members where user_id = target_user and party_id = party) then
    raise exception 'That player is not another member of your party.' using errcode = '22023';
  end if;
  perform skelda_private.leave_current_party(target_user);
end $$;

create function public.skelda_create_party(remote_id text) returns text
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  rid text := skelda_private.valid_remote_id(remote_id);
  party public.skelda_parties%rowtype;
begin
  perform skelda_private.leave_current_party(uid);
  perform pg_advisory_xact_lock(hashtext('skelda_party_code'));
  insert into public.skelda_parties (code, leader_id) values (skelda_private.fresh_code(6, 'party'), uid)
    returning * into party;
  insert into public.skelda_party_members (user_id, party_id, remote_id) values (uid, party.id, rid);
  return party.code;
end $$;

create function public.skelda_join_party(party_code text, remote_id text) returns jsonb
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  rid text := skelda_private.valid_remote_id(remote_id);
  party uuid;
begin
  if party_code is null or party_code !~ '^[0-9]{6}$' then
    raise exception 'Enter the six-digit party code, not a friend code.' using errcode = '22023';
  end if;
  -- Codes are the key to a party: every lookup counts, so codes cannot be swept.
  perform skelda_private.spend_allowance(uid, 'lookup');
  select id into party from public.skelda_parties where code = party_code;
  if party is null then
    return skelda_private.refusal_after_spending('P0002', 'No party has that code.');
  end if;
  perform skelda_private.enter_party(uid, party, rid);
  return null;
end $$;

create function public.skelda_leave_party() returns void
language plpgsql security definer set search_path = '' as $$
declare uid uuid := skelda_private.require_device();
begin
  perform skelda_private.leave_current_party(uid);
end $$;

create function public.skelda_invite_friend(target_user uuid) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  party uuid := skelda_private.my_party_id();
begin
  if party is null then
    raise exception 'Create or join a party before inviting friends.' using errcode = 'P0001';
  end if;
  if not exists (select 1 from public.skelda_friendships where user_id = uid and friend_id = target_user) then
    raise exception 'You can only invite friends.' using errcode = '42501';
  end if;
  if exists (select 1 from public.skelda_party_members where user_id = target_user and party_id = party) then
    raise exception 'That friend is already in your party.' using errcode = 'P0001';
  end if;
  if (select count(*) from public.skelda_party_members where party_id = party) >= 5 then
    raise exception 'Your party is full.' using errcode = 'P0001';
  end if;
  if exists (select 1 from public.skelda_party_invites where party_id = party and to_id = target_user and status = 'pending') then
    raise exception 'An invitation to this friend is already open.' using errcode = 'P0001';
  end if;
  if (select count(*) from public.skelda_party_invites where party_id = party and status = 'pending') >= 20 then
    raise exception 'Your party has too many open invitations.' using errcode = '54000';
  end if;
  insert into public.skelda_party_invites (party_id, from_id, to_id) values (party, uid, target_user);
end $$;

create function public.skelda_cancel_invite(target_user uuid) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  invite uuid;
begin
  update public.skelda_party_invites set status = 'cancelled', responded_at = now()
    where from_id = uid and to_id = target_user and status = 'pending'
    returning id into invite;
  if invite is null then
    raise exception 'There is no open invitation to cancel.' using errcode = 'P0002';
  end if;
end $$;

create function public.skelda_respond_invite(invite_id uuid, accept_invite boolean, remote_id text) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  rid text := skelda_private.valid_remote_id(remote_id);
  invite public.skelda_party_invites%rowtype;
begin
  select * into invite from public.skelda_party_invites
    where id = invite_id and to_id = uid and status = 'pending' for update;
  if invite.id is null then
    raise exception 'This invitation expired or is no longer pending.' using errcode = 'P0002';
  end if;
  if accept_invite then
    -- Entering the party settles this invitation (and any other to the same party) as accepted.
    perform skelda_private.enter_party(uid, invite.party_id, rid);
  else
    update public.skelda_party_invites set status = 'declined', responded_at = now() where id = invite.id;
  end if;
end $$;

create function public.skelda_send_position(map_name text, pos_x double precision, pos_y double precision,
    pos_z double precision, yaw double precision, remote_id text) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  rid text := skelda_private.valid_remote_id(remote_id);
  party uuid := skelda_private.my_party_id();
begin
  if party is null then
    raise exception 'Join a party before sharing your position.' using errcode = 'P0001';
  end if;
  if map_name is null or map_name !~ '^[a-z0-9_-]{1,64}$' then
    raise exception 'The map name is not valid.' using errcode = '22023';
  end if;
  perform skelda_private.valid_coordinate(pos_x, 10000000), skelda_private.valid_coordinate(pos_y, 10000000),
    skelda_private.valid_coordinate(pos_z, 10000000), skelda_private.valid_coordinate(yaw, 100000);
  perform skelda_private.spend_allowance(uid, 'position');
  insert into public.skelda_party_positions (user_id, party_id, map_name, pos_x, pos_y, pos_z, yaw, remote_id)
    values (uid, party, map_name, pos_x, pos_y, pos_z, yaw, rid)
    on conflict (user_id) do update set party_id = excluded.party_id, map_name = excluded.map_name,
      pos_x = excluded.pos_x, pos_y = excluded.pos_y, pos_z = excluded.pos_z, yaw = excluded.yaw,
      remote_id = excluded.remote_id, updated_at = now();
  update public.skelda_party_members m set remote_id = rid where m.user_id = uid and m.remote_id <> rid;
end $$;

create function public.skelda_create_waypoint(waypoint_id uuid, party_code text, map_name text,
    pos_x double precision, pos_z double precision, waypoint_number integer) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  party uuid;
  member_remote_id text;
begin
  select p.id, m.remote_id into party, member_remote_id from public.skelda_parties p
    join public.skelda_party_members m on m.party_id = p.id and m.user_id = uid
    where p.code = party_code;
  if party is null then
    raise exception 'You are not in that party.' using errcode = '42501';
  end if;
  if waypoint_id is null then
    raise exception 'A waypoint needs an ID.' using errcode = '22023';
  end if;
  if map_name is null or map_name not in ('customs', 'woods', 'shoreline', 'interchange', 'reserve', 'lighthouse',
      'streets-of-tarkov', 'factory', 'night-factory', 'the-lab', 'ground-zero') then
    raise exception 'Waypoints can only be placed on a known map.' using errcode = '22023';
  end if;
  perform skelda_private.valid_coordinate(pos_x, 10000000), skelda_private.valid_coordinate(pos_z, 10000000);
  if waypoint_number is null or waypoint_number < 1 or waypoint_number > 9999 then
    raise exception 'Waypoint numbers run from 1 to 9999.' using errcode = '22023';
  end if;
  perform 1 from public.skelda_parties where id = party for update;
  if (select count(*) from public.skelda_party_waypoints where party_id = party) >= 100 then
    raise exception 'Your party has 100 waypoints. Delete some before adding more.' using errcode = '54000';
  end if;
  insert into public.skelda_party_waypoints (id, party_id, owner_id, remote_id, map_name, pos_x, pos_z, waypoint_number)
    values (waypoint_id, party, uid, member_remote_id, map_name, pos_x, pos_z, waypoint_number)
    on conflict (id) do nothing;
  if not found then
    raise exception 'That waypoint already exists.' using errcode = '23505';
  end if;
end $$;

create function public.skelda_delete_waypoint(waypoint_id uuid, party_code text) returns void
language plpgsql security definer set search_path = '' as $$
declare
  uid uuid := skelda_private.require_device();
  party uuid;
begin
  select p.id into party from public.skelda_parties p
    join public.skelda_party_members m on m.party_id = p.id and m.user_id = uid
    where p.code = party_code;
  if party is null then
    raise exception 'You are not in that party.' using errcode = '42501';
  end if;
  delete from public.skelda_party_waypoints where id = waypoint_id and party_id = party;
end $$;

-- Only signed-in devices call the procedures.
do $$
declare f regprocedure;
begin
  for f in select p.oid::regprocedure from pg_proc p join pg_namespace n on n.oid = p.pronamespace
      where n.nspname = 'public' and p.proname like 'skelda\_%' loop
    execute format('revoke all on function %s from public, anon', f);
    execute format('grant execute on function %s to authenticated', f);
  end loop;
end $$;

alter publication supabase_realtime add table public.skelda_profiles, public.skelda_friend_requests,
  public.skelda_friendships, public.skelda_presence, public.skelda_party_members, public.skelda_party_positions,
  public.skelda_party_invites, public.skelda_parties, public.skelda_party_waypoints;

commit;
