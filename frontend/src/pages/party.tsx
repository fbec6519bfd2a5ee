// "/party": the Squad screen's place until it is built.

import { Link } from '../router';
import { UsersIcon } from '../icons';
import { PageHeading } from '../components';

export function PartyPage() {
  return (
    <section class="page">
      <PageHeading kicker="SKELDA / SQUAD" title="Squad" lead="Share positions with your people in a private party." />
      <div class="card glass empty-page">
        <span class="empty-icon"><UsersIcon /></span>
        <h2>The Squad screen is on its way.</h2>
        <p class="muted">Friend codes, invitations and party sharing will appear here in a coming update.</p>
        <Link href="/" class="text-link">Back to Overview →</Link>
      </div>
    </section>
  );
}
