-- Test support only: feeds the realtime stand-in. Every table of the supabase_realtime
-- publication reports each committed change on the channel "skelda_realtime" (the stand-in
-- listens and decides per subscriber, under that subscriber's row security, who sees it).

create function public.realtime_stand_in_notify() returns trigger
language plpgsql as $$
begin
  perform pg_notify('skelda_realtime', json_build_object(
    'schema', tg_table_schema, 'table', tg_table_name, 'type', tg_op,
    'record', case when tg_op = 'DELETE' then null else to_jsonb(new) end,
    'old_record', case when tg_op = 'INSERT' then null else to_jsonb(old) end,
    'commit_timestamp', now())::text);
  return null;
end $$;
revoke all on function public.realtime_stand_in_notify() from public, anon, authenticated;

do $$
declare t record;
begin
  for t in select schemaname, tablename from pg_publication_tables where pubname = 'supabase_realtime' loop
    execute format('create trigger realtime_stand_in after insert or update or delete on %I.%I
      for each row execute function public.realtime_stand_in_notify()', t.schemaname, t.tablename);
  end loop;
end $$;
